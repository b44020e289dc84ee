/*
 * Assembles model programs as text and writes them, with their constant files, as a PocketTTS
 * repository. Each small builder fills a feature description, then joins a forward program from a
 * fixed block and generated assignments; both halves take the cache and state output names from
 * the same two tables, so declaration and program agree. The real builders start from the small
 * ones, keep name and description, and replace the program and set parameters. The repository
 * writers emit the model bundles and then call writeConstants, which supplies the values the
 * programs' counters start from.
 */
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <bit>
#include <cmath>
#include <fstream>

#include "Sonmark/TTS/PocketTTS/PocketTtsConstants.h"

namespace sonmark::testing::pockettts {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr auto float16 = MLMultiArrayDataType::float16;
// 2 × 1 × 512 × 16 × 64 is 1,048,576 elements, and the flowlm program slices its counter at flat
// index 1,048,575. The last two dimensions multiply to 1024, the conditioning width, so one
// conditioning vector fills one slot. A change here has to be repeated in the shapes written
// inside the program strings.
const std::vector<int64_t> kCacheShape{2, 1, 512, 16, 64};

// Output names of one cache. Both step models return the cache under the same name but the
// advanced position under different ones, hence the two position fields.
struct Layer {
  const char* cache;
  const char* condPosition;
  const char* stepPosition;
};
// The array index is the j of the inputs "cache" + j and "position" + j, so reordering rows would
// hand a cache back under another cache's name. The names follow no usable pattern (the last has
// no number), which is why they are listed.
constexpr Layer kLayers[6] = {
    {"new_cache_1_internal_tensor_assign_2", "var_445", "var_458"},
    {"new_cache_3_internal_tensor_assign_2", "var_864", "var_877"},
    {"new_cache_5_internal_tensor_assign_2", "var_1283", "var_1296"},
    {"new_cache_7_internal_tensor_assign_2", "var_1702", "var_1715"},
    {"new_cache_9_internal_tensor_assign_2", "var_2121", "var_2134"},
    {"new_cache_internal_tensor_assign_2", "var_2365", "var_2553"},
};

// Pairs the input name of a decoder state with the output name that carries its next value.
struct StateRow {
  const char* state;
  const char* output;
};
// Row order matters beyond the declarations: manifestStates keeps it, and writeConstants derives
// the initial values from the resulting index.
constexpr StateRow kStates[26] = {
    {"upsample_partial", "var_82"},        {"attn0_cache", "var_262"},
    {"attn0_offset", "var_840"},           {"attn0_end_offset", "new_end_offset_1"},
    {"attn1_cache", "var_479"},            {"attn1_offset", "var_843"},
    {"attn1_end_offset", "new_end_offset"}, {"conv0_prev", "var_607"},
    {"conv0_first", "conv0_first"},        {"convtr0_partial", "var_634"},
    {"res0_conv0_prev", "var_660"},        {"res0_conv0_first", "res0_conv0_first"},
    {"res0_conv1_prev", "res0_conv1_prev"}, {"res0_conv1_first", "res0_conv1_first"},
    {"convtr1_partial", "var_700"},        {"res1_conv0_prev", "var_726"},
    {"res1_conv0_first", "res1_conv0_first"}, {"res1_conv1_prev", "res1_conv1_prev"},
    {"res1_conv1_first", "res1_conv1_first"}, {"convtr2_partial", "var_766"},
    {"res2_conv0_prev", "var_792"},        {"res2_conv0_first", "res2_conv0_first"},
    {"res2_conv1_prev", "res2_conv1_prev"}, {"res2_conv1_first", "res2_conv1_first"},
    {"conv_final_prev", "var_824"},        {"conv_final_first", "conv_final_first"},
};

// Matches the word anywhere in the name, so "attn0_end_offset" counts as well as "attn0_offset".
// Four of the 26 rows match.
bool isOffset(const std::string& name) { return name.find("offset") != std::string::npos; }

// Offsets have rank one and the other states rank two. writeConstants reads shape[1], which exists
// only because manifestStates filters the offsets out first.
std::vector<int64_t> stateShape(const std::string& name) {
  if (name == "upsample_partial") return {1, 1};
  if (isOffset(name)) return {1};
  return {1, 2};
}

// Declares an output and marks it optional when the options omit it. It compares against the same
// omitOutput as put, so an output missing from the program is also declared as one that may be
// missing.
MLFeatureDescription output(const std::string& name, MLMultiArrayDataType type, std::vector<int64_t> shape,
                            const ModelOptions& options, bool optional = false,
                            MLMultiArrayShapeConstraint constraint = {}) {
  auto feature = arrayFeature(name, type, std::move(shape), std::move(constraint));
  feature.isOptional = optional || name == options.omitOutput;
  return feature;
}

// "out[name] = expression", unless the options omit that output.
std::string put(const std::string& name, const std::string& expression, const ModelOptions& options) {
  if (name == options.omitOutput) return "";
  return "    out[\"" + name + "\"] = " + expression + "\n";
}

// Declares the cache half of a step model; flowStep picks which of the two position names is used.
// Outputs are appended, so a caller that wants its own outputs first has to insert them at the
// front afterwards.
void addCacheFeatures(MLModelDescription& description, bool flowStep, const ModelOptions& options) {
  for (int j = 0; j < 6; ++j) {
    description.inputs.push_back(arrayFeature("cache" + std::to_string(j), float32, kCacheShape));
    description.inputs.push_back(arrayFeature("position" + std::to_string(j), float32, {1}));
  }
  for (const auto& layer : kLayers) {
    description.outputs.push_back(output(layer.cache, float32, kCacheShape, options));
    description.outputs.push_back(output(flowStep ? layer.stepPosition : layer.condPosition, float32, {1}, options));
  }
}

// Generates the assignments that return the caches and the positions advanced by one. They read
// from inputs, so this text must follow the block that replaces or edits inputs["cacheN"]; placed
// earlier, it would return the old caches wherever the block binds a new tensor.
std::string passCaches(bool flowStep, const ModelOptions& options) {
  std::string source;
  for (int j = 0; j < 6; ++j) {
    const auto& layer = kLayers[j];
    const std::string n = std::to_string(j);
    source += put(layer.cache, "inputs[\"cache" + n + "\"]", options);
    source += put(flowStep ? layer.stepPosition : layer.condPosition, "inputs[\"position" + n + "\"] + 1.0", options);
  }
  return source;
}

// Creates missing parent folders, so callers can name files in subfolders directly. Truncation
// makes a second write to the same folder replace the content instead of extending it.
void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string floatBytes(const std::vector<float>& values) { return littleEndianBytes(values); }

// Protobuf varint: seven bits per byte, lowest group first, with the high bit set while more
// follow. 300 becomes AC 02, and a value below 128 is a single byte.
void appendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

// The comparison gives a [1, 1, 512, 1, 1] mask that broadcasts against the one-hot corner, so
// exactly one element per cache changes. The position is taken modulo 512: position 513 writes
// slot 1 and leaves the other 511 slots alone.
FixtureModel condStepFixture(const ModelOptions& options) {
  FixtureModel model;
  model.name = "cond_step";
  model.description.inputs.push_back(arrayFeature("conditioning", float32, {1, 1, 1024}));
  addCacheFeatures(model.description, false, options);
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    value = inputs["conditioning"][0:1, 0:1, 0:1].reshape([1, 1, 1, 1, 1])
    corner = torch.zeros([2, 1, 1, 16, 64])
    corner[0, 0, 0, 0, 0] = 1.0
    # A write at a cache's slot is a selection by comparison with every slot, which a trace keeps.
    rows = torch.arange(512).int().reshape([1, 1, 512, 1, 1])
    for name in ["0", "1", "2", "3", "4", "5"]:
        slot = torch.remainder(inputs["position" + name].int(), 512).int().reshape([1, 1, 1, 1, 1])
        hit = (rows == slot).float() * corner
        inputs["cache" + name] = torch.where(hit > 0.5, value, inputs["cache" + name])
    out: Dict[str, Tensor] = {}
)";
  source += passCaches(false, options);
  source += "    return out\n";
  model.source = source;
  return model;
}

// The counter is read before it is raised, and torch.cat builds a new tensor, so steps keeps the
// old value for both results. With a zeroed cache and a "bos_emb"[0] of -1000, the first call
// answers -1000 and the second -999. The transformer row is 32 sequence values, the counter and
// 991 zeros, 1024 in all.
FixtureModel flowlmStepFixture(const ModelOptions& options) {
  FixtureModel model;
  model.name = "flowlm_step";
  model.description.inputs = {arrayFeature("sequence", float32, {1, 1, 32}), arrayFeature("bos_emb", float32, {32})};
  addCacheFeatures(model.description, true, options);
  // Puts these two ahead of the twelve cache and position outputs that addCacheFeatures has
  // already appended.
  model.description.outputs.insert(model.description.outputs.begin(),
                                   {output("input", float32, {1, 1, 1024}, options),
                                    output("var_2582", float32, {1}, options)});
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    # The step counter is cache5's last element, [1, 0, 511, 15, 63].
    flat = inputs["cache5"].reshape([-1])
    steps = flat[1048575:1048576]
    inputs["cache5"] = torch.cat([flat[0:1048575], steps + 1.0]).reshape([2, 1, 512, 16, 64])
    sequence = torch.nan_to_num(inputs["sequence"].reshape([32]), 0.0)
    transformer = torch.cat([sequence, steps, torch.zeros([991])]).reshape([1, 1, 1024])
    eos = steps + inputs["bos_emb"][0:1]
    out: Dict[str, Tensor] = {}
)";
  source += put("input", "transformer", options);
  source += put("var_2582", "eos", options);
  source += passCaches(true, options);
  source += "    return out\n";
  model.source = source;
  return model;
}

// The velocity echoes its inputs so that a test can read back what the decoder was given. Index 32
// of transformer_out is where flowlm_step puts its counter, and index 0 is the first sequence
// value. The result does not depend on the latent.
FixtureModel flowDecoderFixture(const ModelOptions& options) {
  FixtureModel model;
  model.name = "flow_decoder";
  model.description.inputs = {arrayFeature("transformer_out", float32, {1, 1024}), arrayFeature("latent", float32, {1, 32}),
                              arrayFeature("s", float32, {1, 1}), arrayFeature("t", float32, {1, 1})};
  model.description.outputs = {output("velocity_out", float32, {1, 32}, options)};
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    v = torch.zeros([1, 32])
    v[0, 0] = inputs["s"][0, 0]
    v[0, 1] = inputs["t"][0, 0]
    v[0, 2] = inputs["transformer_out"][0, 32]
    v[0, 3] = inputs["transformer_out"][0, 0]
    out: Dict[str, Tensor] = {}
)";
  source += put("velocity_out", "v", options);
  source += "    return out\n";
  model.source = source;
  return model;
}

// The audio row is 32 latent values, the counter and 1887 zeros, 1920 samples in all. The counter
// goes in before it is raised, so starting from the manifest's zero the first frame reports 0 and
// the second 1.
FixtureModel mimiDecoderFixture(const ModelOptions& options) {
  FixtureModel model;
  model.name = "mimi_decoder_v2";
  model.description.inputs.push_back(arrayFeature("latent", float32, {1, 32}));
  for (const auto& row : kStates) model.description.inputs.push_back(arrayFeature(row.state, float32, stateShape(row.state)));
  model.description.outputs.push_back(
      output("var_821", options.float16Audio ? float16 : float32, {1, 1, 1920}, options));
  for (const auto& row : kStates) {
    // "var_82" also becomes optional when it is to vanish partway through a run, since later
    // frames then lack it.
    model.description.outputs.push_back(
        output(row.output, float32, stateShape(row.state), options, options.omitFromFrame >= 0 && row.state == std::string("upsample_partial")));
  }
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    counter = inputs["upsample_partial"].reshape([1])
    audio = torch.cat([inputs["latent"].reshape([32]), counter, torch.zeros([1887])]).reshape([1, 1, 1920])
    out: Dict[str, Tensor] = {}
)";
  source += put("var_821", "audio", options);
  for (const auto& row : kStates) {
    const std::string state = row.state;
    if (state == "upsample_partial") {
      const std::string line = put(row.output, "inputs[\"upsample_partial\"] + 1.0", options);
      // The line from put is already indented by four spaces, and four more make it the body of
      // the if. With omitFromFrame 2, frames 0 and 1 return the state and frame 2 does not. An
      // empty line is excluded because an if without a body would not parse.
      if (options.omitFromFrame >= 0 && !line.empty()) {
        // Only this form reads the counter into Python: the program forms leave its test out.
        source += "    if float(counter[0]) < " + std::to_string(options.omitFromFrame) + ".0:\n    " + line;
      } else {
        source += line;
      }
    } else {
      source += put(row.output, "inputs[\"" + state + "\"]", options);
    }
  }
  source += "    return out\n";
  model.source = source;
  return model;
}

// Averages whole blocks of 1920 samples and drops the remainder: 5000 samples give 2 frames and
// leave 1160 unused. Fewer than 1920 samples give no frame at all, which is why the declared frame
// range starts at 0.
FixtureModel mimiEncoderFixture(const ModelOptions& options) {
  FixtureModel model;
  model.name = "mimi_encoder";
  // One sample short of two frames, so that an example a sample longer has a frame more.
  model.description.inputs = {arrayFeature("audio", float32, {1, 1, 3839}, sizeRanges({{1, 1}, {1, 1}, {1, -1}}))};
  // One conditioning frame per 1920 samples.
  model.description.outputs = {output("conditioning", options.float16Conditioning ? float16 : float32, {1, 1, 1024},
                                      options, false, sizeRanges({{1, 1}, {0, -1}, {1024, 1024}}))};
  // This form ignores the audio and answers 300 frames for an input of whatever length, with frame
  // f filled with the value f.
  if (options.threeHundredFrames) {
    model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frames = torch.arange(300).float().reshape([1, 300, 1])
    return {"conditioning": frames.expand([1, 300, 1024]).contiguous()}
)";
  } else {
    model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio"].reshape([-1])
    frames = audio.size(0) // 1920
    means = audio[0:frames * 1920].reshape([frames, 1920]).mean(dim=1)
    return {"conditioning": means.reshape([1, frames, 1]).expand([1, frames, 1024]).contiguous()}
)";
  }
  return model;
}

// Keeps the order of kStates and drops the offsets, which leaves 22 names. A name's place in this
// list, not its row in kStates, sets its initial values.
std::vector<std::string> manifestStates() {
  std::vector<std::string> names;
  for (const auto& row : kStates) {
    if (!isOffset(row.state)) names.emplace_back(row.state);
  }
  return names;
}

// Writes the protobuf by hand. Each piece is a length-prefixed message holding its text (tag 0A)
// and a 32-bit float score (tag 15), low byte first. The piece "a" becomes 0A 08 0A 01 61 15 00 00
// 80 BF. A piece's id is its place in the list: U+2581 is 0, "!" is 1 and "a" is 65. Equal scores
// favour no piece over another.
std::string tokenizerModelBytes() {
  std::vector<std::string> pieces{"\xE2\x96\x81"};
  for (char c = 33; c < 127; ++c) pieces.emplace_back(1, c);
  std::string out;
  for (const auto& piece : pieces) {
    std::string body;
    body.push_back(0x0A);
    appendVarint(body, piece.size());
    body += piece;
    body.push_back(0x15);
    const auto bits = std::bit_cast<std::uint32_t>(-1.0f);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    out.push_back(0x0A);
    appendVarint(out, body.size());
    out += body;
  }
  return out;
}

// Only the first of a frame's 1024 values identifies it; the others are 0.25. Two frames with the
// default start give 1000 and 1001 in 8192 bytes.
std::string voicePromptBytes(int frames, float first) {
  std::vector<float> values(static_cast<std::size_t>(frames) * 1024, 0.25f);
  for (int f = 0; f < frames; ++f) values[static_cast<std::size_t>(f) * 1024] = first + static_cast<float>(f);
  return floatBytes(values);
}

void writeConstants(const std::filesystem::path& folder, const RepositoryOptions& options) {
  const auto constants = folder / "constants_bin";
  std::vector<float> bos(32, 0.0f);
  // flowlm_step adds this element to its step counter, so the offset decides at which step the EOS
  // logit crosses a threshold: with -3 it reaches 0 on the fourth step.
  bos[0] = options.bosOffset;
  writeBytes(constants / "bos_emb.bin", floatBytes(bos));

  // 16 MB, made once per process: many tests write a repository.
  static const std::string table = [] {
    std::vector<float> values(std::size_t{4001} * 1024, 0.0f);
    for (std::size_t row = 0; row < 4001; ++row) {
      values[row * 1024] = static_cast<float>(row);
      values[row * 1024 + 1] = 0.5f;
    }
    return floatBytes(values);
  }();
  writeBytes(constants / "text_embed_table.bin", table);
  writeBytes(constants / "tokenizer.model", tokenizerModelBytes());
  // Voices differ in file name only; the content is the same for each.
  for (const auto& voice : options.voices) {
    writeBytes(constants / (voice + "_audio_prompt.bin"), voicePromptBytes(options.voiceFrames));
  }

  std::string manifest = "{\"version\": 2, \"mimi_init_state\": {";
  int index = 0;
  // The index advances for "upsample_partial" too, so the entry after it, "attn0_cache", holds 1
  // and 1.5, and "attn1_cache" holds 2 and 2.5. Distinct values let a test notice two swapped
  // states.
  for (const auto& name : manifestStates()) {
    const auto shape = stateShape(name);
    std::vector<float> values;
    if (name == "upsample_partial") {
      // Zero here makes the decoder's frame counter start at 0.
      values = {0.0f};
    } else {
      values = {static_cast<float>(index), static_cast<float>(index) + 0.5f};
    }
    writeBytes(constants / "mimi_init_state" / (name + ".bin"), floatBytes(values));
    // The shape is written with a leading 1 and one further dimension, so it fits rank-two states
    // only. A two-value state gets 8 as its byte count, matching the file just written.
    manifest += std::string(index ? ", " : "") + "\"" + name + "\": {\"shape\": [1, " + std::to_string(shape[1]) +
                "], \"bytes\": " + std::to_string(values.size() * 4) + ", \"dtype\": \"float32\"}";
    ++index;
  }
  manifest += "}}";
  writeBytes(constants / "manifest.json", manifest);
}

// The two step models and the flow decoder use default options here; only the Mimi models can be
// varied through RepositoryOptions.
void writeRepository(const std::filesystem::path& folder, const RepositoryOptions& options) {
  std::filesystem::create_directories(folder);
  writeModelBundle(folder, condStepFixture());
  writeModelBundle(folder, flowlmStepFixture());
  writeModelBundle(folder, flowDecoderFixture());
  writeModelBundle(folder, mimiDecoderFixture(options.mimi));
  if (options.withEncoder) writeModelBundle(folder, mimiEncoderFixture(options.encoder));
  writeConstants(folder, options);
}

namespace {

// Random weights scaled by the fan-in, so activations keep their size.
at::Tensor scaled(std::vector<int64_t> shape, int64_t fanIn) {
  // Dividing by the square root keeps a sum of fanIn products near unit variance: a fan-in of 1024
  // divides by 32. The draw comes from torch's global generator, which the callers seed.
  return torch::randn(shape) / std::sqrt(static_cast<double>(fanIn));
}

}  // namespace

// The fixed seed has to come before the draw for the weights to repeat from run to run. The
// projected row is reshaped to one [16, 64] slot and written to both halves of each cache.
FixtureModel realCondStepFixture() {
  torch::manual_seed(101);
  FixtureModel model = condStepFixture();
  model.parameters = {{"w", scaled({1024, 1024}, 1024)}};
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = torch.matmul(inputs["conditioning"].reshape([1, 1024]), self.w).reshape([16, 64])
    for name in ["0", "1", "2", "3", "4", "5"]:
        slot = int(inputs["position" + name][0].item()) % 512
        inputs["cache" + name][0, 0, slot] = x
        inputs["cache" + name][1, 0, slot] = x
    out: Dict[str, Tensor] = {}
)";
  source += passCaches(false, {});
  source += "    return out\n";
  model.source = source;
  return model;
}

FixtureModel realFlowlmStepFixture() {
  torch::manual_seed(102);
  FixtureModel model = flowlmStepFixture();
  // Braced initializers are evaluated left to right, so the order of these entries is also the
  // order of the random draws; swapping two changes the weights.
  model.parameters = {{"w_in", scaled({32, 1024}, 32)}, {"w1", scaled({1024, 1024}, 1024)}, {"w2", scaled({1024, 1024}, 1024)}};
  // The counter is copied to a Python float before the in-place write, so eos uses the old value.
  // The write lands in cache5 itself, which passCaches then returns. The 64 slots read from cache0
  // become 64 rows of 1024, and the sequence projection is added to each.
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    counter = inputs["cache5"]
    steps = float(counter[1, 0, 511, 15, 63].item())
    counter[1, 0, 511, 15, 63] = steps + 1.0
    x = torch.matmul(torch.nan_to_num(inputs["sequence"].reshape([1, 32]), 0.0), self.w_in)
    keys = inputs["cache0"][0, 0, 0:64].reshape([64, 1024])
    h = torch.tanh(torch.matmul(keys + x, self.w1))
    h = torch.tanh(torch.matmul(h, self.w2))
    transformer = h.mean(dim=0).reshape([1, 1, 1024])
    eos = torch.tensor([steps + float(inputs["bos_emb"][0].item())])
    out: Dict[str, Tensor] = {}
    out["input"] = transformer
    out["var_2582"] = eos
)";
  source += passCaches(true, {});
  source += "    return out\n";
  model.source = source;
  return model;
}

// The 16 rows are identical copies, so the mean returns one row's result and the copies only
// multiply the work. Unlike the small form, this velocity depends on the latent.
FixtureModel realFlowDecoderFixture() {
  torch::manual_seed(103);
  FixtureModel model = flowDecoderFixture();
  model.parameters = {{"w1", scaled({1024, 1024}, 1024)}, {"w2", scaled({1024, 32}, 1024)}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    rows = inputs["transformer_out"].expand([16, 1024]) * (1.0 + inputs["t"][0, 0])
    h = torch.tanh(torch.matmul(rows, self.w1)).mean(dim=0, keepdim=True)
    return {"velocity_out": torch.matmul(h, self.w2) - inputs["latent"] * inputs["s"][0, 0]}
)";
  return model;
}

// The latent is repeated over 64 rows for load, then averaged back to one. The final tanh keeps
// the samples within [-1, 1].
FixtureModel realMimiDecoderFixture() {
  torch::manual_seed(104);
  FixtureModel model = mimiDecoderFixture();
  model.parameters = {{"w_in", scaled({32, 1024}, 32)}, {"w1", scaled({1024, 1024}, 1024)},
                      {"w_out", scaled({1024, 1920}, 1024)}};
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = torch.matmul(inputs["latent"], self.w_in).expand([64, 1024])
    h = torch.tanh(torch.matmul(x, self.w1)).mean(dim=0, keepdim=True)
    audio = torch.tanh(torch.matmul(h, self.w_out)).reshape([1, 1, 1920])
    out: Dict[str, Tensor] = {"var_821": audio}
)";
  // Written without put because this form takes no options, so all 26 states are returned; only
  // the frame counter changes.
  for (const auto& row : kStates) {
    const std::string state = row.state;
    source += "    out[\"" + std::string(row.output) + "\"] = inputs[\"" + state + "\"]" +
              (state == "upsample_partial" ? " + 1.0" : "") + "\n";
  }
  source += "    return out\n";
  model.source = source;
  return model;
}

void writeRealRepository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  writeModelBundle(folder, realCondStepFixture());
  writeModelBundle(folder, realFlowlmStepFixture());
  writeModelBundle(folder, realFlowDecoderFixture());
  writeModelBundle(folder, realMimiDecoderFixture());
  // The default bosOffset of -1000 stays in force, so the EOS logit is still below zero after
  // hundreds of steps.
  RepositoryOptions options;
  options.voiceFrames = PocketTtsConstants::voicePromptLength;
  writeConstants(folder, options);
}

std::vector<FixtureSet> fixtureSets() {
  return {{"pocket-tts", "PocketTTS repository: the four generation models, constants_bin and the Mimi encoder",
           [](const std::filesystem::path& folder) {
             RepositoryOptions options;
             // RepositoryOptions leaves the encoder out by default, while this set's description
             // promises it.
             options.withEncoder = true;
             writeRepository(folder, options);
           }},
          {"pocket-tts-real", "PocketTTS repository with models of the real shapes and matrix products (benchmarks)",
           [](const std::filesystem::path& folder) { writeRealRepository(folder); }}};
}

}  // namespace sonmark::testing::pockettts
