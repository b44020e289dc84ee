/*
 * Builds a tiny Cohere bundle whose models are short programs passing one number along: the
 * loudest valid sample of a chunk fills the features, then the hidden states, then the cross keys,
 * and the decoders turn it into a row of a token table. makeBundle assembles programs, feature
 * descriptions and manifest from one Options value, so names, shapes and types must agree across
 * the three. writeBundle puts the result on disk, and tone and speak produce audio whose peaks
 * select the words.
 */
#include "Support/Fixtures/ASR/CohereFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cmath>
#include <fstream>
#include <numbers>

namespace sonmark::testing::cohere {
namespace {

namespace fs = std::filesystem;
using Type = MLMultiArrayDataType;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string matches at every position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Word index of channel 0 of `cross` [1, E, H] over the frames the mask leaves open.
constexpr const char* kWordIndex = R"(
def word_index(self, cross: Tensor, mask: Tensor) -> Tensor:
    open_frames = (mask.float().reshape(-1) == 0).float()
    level = (cross.float()[0, :, 0] * open_frames).max()
    return torch.clamp(torch.round(level * 5.0), 0.0, 3.0).long().reshape(1)
)";

// One row per word index, one column per sequence position 0 to decoderMaxLen. The extra column
// serves both decoders: the full one drops column 0 to predict the next position, and the cached
// one can count up to decoderMaxLen filled rows. With a length of 32, word 2 at position 5 is flat
// index 2 * 33 + 5 = 71.
torch::Tensor tokenTable(int64_t decoderMaxLen) {
  auto table = torch::empty({4, decoderMaxLen + 1}, torch::kInt64);
  for (int64_t k = 0; k < 4; ++k) {
    for (int64_t n = 0; n <= decoderMaxLen; ++n) table[k][n] = tokenAt(k, n);
  }
  return table;
}

// A list of pairs that each start with a string becomes a JSON object here, and the two vectors
// become arrays. The ".mlpackage" name must match the folder written for the model.
nlohmann::ordered_json stageJson(const std::string& package, std::vector<std::string> inputs,
                                 std::vector<std::string> outputs) {
  return {{"package", package + ".mlpackage"}, {"inputs", std::move(inputs)}, {"outputs", std::move(outputs)}};
}

}  // namespace

// For k = 2 the positions 4, 5 and 6 give 10, 7 and 1: the emotion marker, "▁beta" and the end.
// For k = 0 position 4 is already the end, so silence yields no text. The word is found as 5 + k,
// which ties this function to the order of vocabulary().
int64_t tokenAt(int64_t k, int64_t n) {
  if (n == kPromptLength) return k == 0 ? kEosId : kEmoId;
  if (n == kPromptLength + 1 && k > 0) return 5 + k;
  return kEosId;
}

// The index is the token id. Ids 0, 1 and 10 must stay in line with kPadId, kEosId and kEmoId, ids
// 2 to 5 with the manifest's prompt, and 6 to 8 with tokenAt. The list's size also sets the width
// of the logits.
std::vector<std::string> vocabulary() {
  return {"<pad>",   "<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|pnc|>", "<|noitn|>",
          "\u2581alpha", "\u2581beta",       "\u2581gamma",              "\u2581delta", "<|emo:undefined|>", "\u2581and",
          ",",       "\u3042",        "\u4E00",                "s"};
}

Bundle makeBundle(const Options& options) {
  const int64_t L = options.decoderMaxLen;
  const auto V = static_cast<int64_t>(vocabulary().size());
  // T goes into the feature descriptions and dtype into the programs, where ".DTYPE()" becomes
  // ".half()" or ".float()". Both must follow the same flag, or a program would return another
  // type than its description declares.
  const Type T = options.half ? Type::float16 : Type::float32;
  const std::string dtype = options.half ? "half" : "float";
  // The faults raise on a value, which a program cannot; their tests are skipped in those forms.
  const bool faults = !fixturesAreMLPrograms();
  Bundle bundle;

  bundle.frontend.name = "cohere_frontend";
  // The features all hold the same value, so the maximum taken by the encoder is again the peak. A
  // full chunk gives a feature_length of 16000 / 2000 = 8, which equals kEncoderFrames.
  bundle.frontend.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio"]
    length = inputs["audio_length"].reshape(-1)[0:1]
    # The peak of the first `length` samples, 0 for none: masked rather than sliced, so that
    # no size follows the length.
    heard = torch.arange(audio.size(1)) < length
    peak = torch.where(heard, audio[0].abs(), torch.zeros_like(audio[0])).max().reshape(1)
    features = peak.reshape(1, 1, 1).expand(1, 4, 8).contiguous()
    return {"features": features, "feature_length": length.float() / 2000.0}
)";
  bundle.frontend.description.inputs = {arrayFeature("audio", Type::float32, {1, kMaxAudioSamples}),
                                        arrayFeature("audio_length", Type::int32, {1})};
  bundle.frontend.description.outputs = {arrayFeature("features", Type::float32, {1, 4, 8}),
                                         arrayFeature("feature_length", Type::float32, {1})};

  bundle.encoder.name = "cohere_encoder";
  bundle.encoder.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    level = inputs["input_features"].max().reshape(1, 1, 1)
    ENCODER_FAULT
    return {"encoder_hidden_states": level.expand(1, 8, 4).contiguous(),
            "encoder_length": inputs["feature_length"].clone()}
)";
  // The window around 0.8 lets peaks of 0.6 and 1.0 through, so a chunk of peak 1.0 gets past the
  // encoder and can reach the cached decoder's own fault. "pass" keeps the statement valid where
  // no fault is wanted.
  bundle.encoder.source = replaced(bundle.encoder.source, "ENCODER_FAULT",
                                   faults ? "assert not (bool(level.max() > 0.75) and bool(level.max() < 0.85)), "
                                            "\"fixture encoder failure\""
                                          : "pass");
  bundle.encoder.description.inputs = {arrayFeature("input_features", Type::float32, {1, 4, 8}),
                                       arrayFeature("feature_length", Type::float32, {1})};
  bundle.encoder.description.outputs = {arrayFeature("encoder_hidden_states", Type::float32, {1, kEncoderFrames, kHidden}),
                                        arrayFeature("encoder_length", Type::float32, {1})};

  bundle.projector.name = "cohere_cross_kv_projector";
  bundle.projector.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    hidden = inputs["encoder_hidden_states"]
    return {"cross_k": hidden.clone(), "cross_v": hidden.clone()}
)";
  bundle.projector.description.inputs = {arrayFeature("encoder_hidden_states", Type::float32, {1, kEncoderFrames, kHidden})};
  bundle.projector.description.outputs = {arrayFeature("cross_k", Type::float32, {1, kEncoderFrames, kHidden}),
                                          arrayFeature("cross_v", Type::float32, {1, kEncoderFrames, kHidden})};

  bundle.decoder.name = "cohere_decoder_fullseq_masked";
  bundle.decoder.parameters = {{"table", tokenTable(L)}};
  // Dropping the table's first column makes row i hold the token of position i + 1: with a prompt
  // of four, row 3 gives the marker and row 4 the word. The mask counts a frame as open where it
  // is 0, and with every frame closed the level is 0, which reads as silence. The filler falls
  // back to 0 when the options name no pad id.
  bundle.decoder.source = replaced(replaced(replaced(replaced(std::string(kWordIndex) + R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    unfilled = inputs["decoder_attention_mask"] == 0
    # An unfilled position without the filler zeroes the logits, which then name no token.
    filled = (~((inputs["input_ids"] != FILLER) & unfilled).any()).float()
    word = self.word_index(inputs["encoder_hidden_states"], inputs["cross_attention_mask"])
    rows = self.table.index_select(0, word)[:, 1:].reshape(1, LEN, 1)
    logits = (rows == torch.arange(VOCAB)).float() * filled
    return {"logits": logits.DTYPE()}
)", "LEN", std::to_string(L)), "VOCAB", std::to_string(V)), "DTYPE", dtype), "FILLER",
                                   std::to_string(options.pad.value_or(0)));
  bundle.decoder.description.inputs = {
      arrayFeature("encoder_hidden_states", Type::float32, {1, kEncoderFrames, kHidden}),
      arrayFeature("input_ids", Type::int32, {1, L}), arrayFeature("decoder_attention_mask", Type::int32, {1, L}),
      arrayFeature("cross_attention_mask", T, {1, 1, 1, kEncoderFrames})};
  bundle.decoder.description.outputs = {arrayFeature("logits", T, {1, L, V})};

  // The cached decoder reads the cross keys when there is a projector, else the hidden states.
  std::vector<std::string> names = options.crossKV ? std::vector<std::string>{"cross_k", "cross_v"}
                                                   : std::vector<std::string>{"encoder_hidden_states"};
  names.insert(names.end(), {"input_id", "cache_k", "cache_v", "step", "cross_attention_mask"});
  // Both lists keep one order: cross inputs, token, key cache, value cache, step, mask. The code
  // below finds names by position from `first`, so a reordered list would bind a placeholder to
  // the wrong input.
  if (options.renamedCachedInputs) {
    names = options.crossKV ? std::vector<std::string>{"xk", "xv", "tok", "kc", "vc", "pos", "xmask"}
                            : std::vector<std::string>{"enc", "tok", "kc", "vc", "pos", "xmask"};
  }
  const std::size_t first = options.crossKV ? 2 : 1;  // the token's position in the list
  bundle.cached.name = "cohere_decoder_cached";
  bundle.cached.parameters = {{"table", tokenTable(L)}};
  // The position comes from counting the ones in the key cache, not from the step. After prompt
  // steps 0 to 3 the count n is 4, so word 1 with a length of 32 reads index 1 * 33 + 4 = 37, the
  // marker; the next step reads 38, "▁alpha". Running a step twice overwrites its row and leaves
  // the count as it was.
  std::string cachedSource = std::string(kWordIndex) + R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    DECODER_FAULT
    step = inputs["@STEP"].reshape(-1)[0:1].long()
    token = inputs["@TOKEN"].reshape(-1)[0:1].float()
    # (1, token) written at the step's row, chosen by comparison.
    at = (torch.arange(LEN) == step).reshape(1, 1, LEN, 1)
    row = torch.cat([torch.ones(1), token]).reshape(1, 1, 1, 2)
    k = torch.where(at, row, inputs["@KEYS"].float())
    v = torch.where(at, row, inputs["@VALUES"].float())
    n = k[0, 0, :, 0].sum().long()
    word = self.word_index(inputs["@CROSS"], inputs["@MASK"])
    said = self.table.reshape(-1).index_select(0, word * (LEN + 1) + n)
    logits = (torch.arange(VOCAB) == said).float().reshape(1, VOCAB)
    return {"logits": logits.DTYPE(), "cache_k_out": k.DTYPE(), "cache_v_out": v.DTYPE()}
)";
  // DECODER_FAULT must come first, because its replacement itself contains "@CROSS", which the
  // next pair fills in. The input names are lower case, so the later upper-case placeholders
  // cannot match inside them.
  for (const auto& [placeholder, name] : std::vector<std::pair<std::string, std::string>>{
           {"DECODER_FAULT", faults ? "assert not bool(inputs[\"@CROSS\"].float().max() > 0.9), \"fixture decoder failure\""
                                    : "pass"},
           {"@CROSS", names[0]}, {"@TOKEN", names[first]}, {"@KEYS", names[first + 1]},
           {"@VALUES", names[first + 2]}, {"@STEP", names[first + 3]}, {"@MASK", names[first + 4]},
           {"VOCAB", std::to_string(V)}, {"LEN", std::to_string(L)}, {"DTYPE", dtype}}) {
    cachedSource = replaced(cachedSource, placeholder, name);
  }
  bundle.cached.source = cachedSource;
  const std::vector<int64_t> cacheShape = {1, 1, L, 2};
  auto& cachedInputs = bundle.cached.description.inputs;
  for (std::size_t i = 0; i < first; ++i) {
    cachedInputs.push_back(arrayFeature(names[i], Type::float32, {1, kEncoderFrames, kHidden}));
  }
  cachedInputs.push_back(arrayFeature(names[first], Type::int32, {1, 1}));
  cachedInputs.push_back(arrayFeature(names[first + 1], T, cacheShape));
  cachedInputs.push_back(arrayFeature(names[first + 2], T, cacheShape));
  cachedInputs.push_back(arrayFeature(names[first + 3], Type::int32, {1}));
  cachedInputs.push_back(arrayFeature(names[first + 4], T, {1, 1, 1, kEncoderFrames}));
  bundle.cached.description.outputs = {arrayFeature("logits", T, {1, V}), arrayFeature("cache_k_out", T, cacheShape),
                                       arrayFeature("cache_v_out", T, cacheShape)};

  auto& manifest = bundle.manifest;
  // Several values are written out by hand and must move together: 16000 samples at 16000 Hz make
  // 1.0 second, and an overlap of 0.5 seconds makes 8000 samples. The feature frames equal the
  // last dimension of "features", and the prompt must have kPromptLength ids.
  manifest["model_id"] = "CohereLabs/cohere-transcribe-fixture";
  manifest["sample_rate"] = kSampleRate;
  if (options.half) manifest["precision"] = "float16";
  manifest["quantize"] = "none";
  manifest["preemph"] = options.preemph;
  manifest["max_audio_samples"] = kMaxAudioSamples;
  manifest["max_audio_seconds"] = 1.0;
  manifest["overlap_seconds"] = 0.5;
  manifest["overlap_samples"] = 8000;
  manifest["max_feature_frames"] = 8;
  manifest["max_encoder_frames"] = kEncoderFrames;
  manifest["decoder_max_len"] = L;
  manifest["default_max_new_tokens"] = 16;
  manifest["prompt_ids"] = {2, 3, 4, 5};
  if (options.eos) manifest["eos_token_id"] = kEosId;
  if (options.pad) manifest["pad_token_id"] = *options.pad;
  manifest["id_to_token"] = vocabulary();
  manifest["frontend"] = stageJson(bundle.frontend.name, {"audio", "audio_length"}, {"features", "feature_length"});
  manifest["encoder"] = stageJson(bundle.encoder.name, {"input_features", "feature_length"},
                                  {"encoder_hidden_states", "encoder_length"});
  manifest["decoder"] = stageJson(bundle.decoder.name,
                                  {"encoder_hidden_states", "input_ids", "decoder_attention_mask", "cross_attention_mask"},
                                  {"logits"});
  if (options.crossKV) {
    auto stage = stageJson(bundle.projector.name, {"encoder_hidden_states"}, {"cross_k", "cross_v"});
    stage["cross_k_output"] = "cross_k";
    stage["cross_v_output"] = "cross_v";
    manifest["cross_kv_projector"] = stage;
  }
  // Passing `names` lists the inputs as the package declares them, so the renamed form stays
  // consistent between manifest and model. The head_dim of 2 is the last dimension of cacheShape,
  // the width of a (1, token) row.
  if (options.cachedDecoder) {
    auto stage = stageJson(bundle.cached.name, names, {"logits", "cache_k_out", "cache_v_out"});
    stage["logits_output"] = "logits";
    stage["cache_k_output"] = "cache_k_out";
    stage["cache_v_output"] = "cache_v_out";
    stage["num_layers"] = 1;
    stage["num_heads"] = 1;
    stage["head_dim"] = 2;
    manifest["decoder_cached"] = stage;
  }
  return bundle;
}

void writeBundle(const fs::path& folder, const Bundle& bundle) {
  fs::create_directories(folder);
  std::ofstream(folder / "coreml_manifest.json") << bundle.manifest.dump(2);
  writeModelPackage(folder, bundle.frontend);
  writeModelPackage(folder, bundle.encoder);
  writeModelPackage(folder, bundle.decoder);
  // The manifest decides here, not the options. makeBundle fills in the projector and the cached
  // decoder either way, so removing a key from a Bundle before writing it also leaves out the
  // package.
  if (bundle.manifest.contains("cross_kv_projector")) writeModelPackage(folder, bundle.projector);
  if (bundle.manifest.contains("decoder_cached")) writeModelPackage(folder, bundle.cached);
}

void writeBundle(const fs::path& folder, const Options& options) { writeBundle(folder, makeBundle(options)); }

std::vector<float> tone(float peak, int64_t count, int64_t rate) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // A cosine starts on its crest, so the peak is exact.
    samples[static_cast<std::size_t>(i)] = peak * static_cast<float>(std::cos(
                                               2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / static_cast<double>(rate)));
  }
  return samples;
}

// At 16000 Hz a silence is 3200 samples and a tone 8000, so three peaks give 4 * 3200 + 3 * 8000 =
// 36800 samples. Without peaks the result is a single silence.
std::vector<float> speak(const std::vector<float>& peaks, int64_t rate) {
  std::vector<float> samples;
  const auto silence = [&] { samples.insert(samples.end(), static_cast<std::size_t>(rate / 5), 0.0f); };
  for (const float peak : peaks) {
    silence();
    const auto part = tone(peak, rate / 2, rate);
    samples.insert(samples.end(), part.begin(), part.end());
  }
  silence();
  return samples;
}

std::vector<float> threeWords() { return speak({0.2f, 0.4f, 0.6f}); }

std::vector<FixtureSet> fixtureSets() {
  const auto set = [](std::string name, std::string summary, Options options) {
    // The writer is called after `set` has returned, so it holds its own copy of the options; a
    // reference would dangle.
    return FixtureSet{std::move(name), std::move(summary),
                      [options](const fs::path& folder) { writeBundle(folder, options); }};
  };
  return {
      set("cohere", "Speakable Cohere bundle: frontend, encoder, decoders and projector as packages", {}),
      set("cohere-fp16", "The Cohere bundle with half-precision decoder arrays", {.half = true}),
  };
}

}  // namespace sonmark::testing::cohere
