/*
 * Builds LS-EEND step models as TorchScript source, together with the metadata JSON and the audio
 * that drives them. One table of state shapes feeds both the metadata and the declared inputs and
 * outputs, so the two agree by construction. The small model carries its state through the step
 * inputs and outputs: a counter in enc_ret_scale and a queue of rows in top_buffer. Options change
 * the script and its contract together, and writeVariant puts model and metadata side by side
 * under one variant's name.
 */
#include "Support/Fixtures/Diarizer/LSEENDFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

namespace sonmark::testing::lseend {

namespace {

namespace fs = std::filesystem;
constexpr auto float32 = MLMultiArrayDataType::float32;

// Replaces each occurrence of a non-empty key, also inside longer words. The search resumes after
// the inserted value, so a value that contains its own key is not expanded again.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// The pairs that start with a string make this a JSON object, while the inner lists of numbers
// stay arrays. The result keeps the state names as keys, which shapeOf looks up later.
nlohmann::json stateShapes(int64_t layers, int64_t decoderLayers, int64_t heads, int64_t keyDim, int64_t width,
                           int64_t convCache) {
  return {{"enc_ret_kv", {layers, heads, keyDim, keyDim}},
          {"enc_ret_scale", {layers, heads}},
          {"enc_conv_cache", {layers, width, convCache}},
          {"dec_ret_kv", {decoderLayers, heads, keyDim, keyDim}},
          {"dec_ret_scale", {decoderLayers, heads}},
          {"top_buffer", {1, kConvDelay, kFullOutputDim}}};
}

nlohmann::json metadataWith(const nlohmann::json& shapes, int64_t layers, int64_t width, int64_t heads,
                            int64_t keyDim) {
  // Several entries depend on one another: input_dim is 23 mels × (2 × 7 + 1) context frames =
  // 345, and frame_hz is 8000 / (80 × 10) = 10. Change them together.
  return {{"input_dim", 345},      {"full_output_dim", kFullOutputDim},
          {"real_output_dim", kRealOutputDim}, {"encoder_layers", layers},
          {"decoder_layers", 2},   {"encoder_dim", width},
          {"num_heads", heads},    {"key_dim", keyDim},
          {"head_dim", keyDim},    {"encoder_conv_cache_len", 3},
          {"top_buffer_len", kConvDelay}, {"conv_delay", kConvDelay},
          {"max_nspks", kFullOutputDim}, {"frame_hz", 10.0},
          {"target_sample_rate", kSampleRate}, {"compute_precision", "float32"},
          {"state_shapes", shapes}, {"sample_rate", kSampleRate},
          {"win_length", 200},     {"hop_length", 80},
          {"n_fft", 256},          {"n_mels", 23},
          {"context_recp", 7},     {"subsampling", 10},
          {"feat_type", "logmel23_cummn"}};
}

// A missing key or a value that is not a list of integers throws here, so a mistyped state name
// fails while the fixture is being built.
std::vector<int64_t> shapeOf(const nlohmann::json& shapes, const std::string& key) {
  return shapes.at(key).get<std::vector<int64_t>>();
}

// The variants alter the outputs alone; the inputs stay well formed, so a caller can feed the
// model normally and meet the difference in what is declared or returned.
MLModelDescription contract(const nlohmann::json& shapes, const Options& options) {
  MLModelDescription description;
  description.inputs.push_back(arrayFeature("frame", float32, {1, 1, 345}));
  for (const auto& name : LSEENDStateShapes::names()) {
    description.inputs.push_back(arrayFeature(name, float32, shapeOf(shapes, name)));
  }
  description.inputs.push_back(arrayFeature("ingest", float32, {1}));
  description.inputs.push_back(arrayFeature("decode", float32, {1}));
  const int64_t logits = options.variant == Variant::shortLogits ? 4 : kFullOutputDim;
  description.outputs.push_back(arrayFeature("full_logits", float32, {1, 1, logits}));
  for (const auto& name : LSEENDStateShapes::names()) {
    if (name == "top_buffer" && options.variant == Variant::withoutTopBufferOut) continue;
    auto shape = shapeOf(shapes, name);
    // The last dimension grows by one, from [1, 2] to [1, 3] in the small model, to match the
    // extra column its script appends for this variant.
    if (name == "enc_ret_scale" && options.variant == Variant::misshapenState) shape.back() += 1;
    description.outputs.push_back(arrayFeature(name + "_out", float32, shape));
  }
  description.metadata = {{"author", "Sonmark tests"}, {"purpose", "LS-EEND step contract"}};
  return description;
}

}  // namespace

// Real speakers are numbered one below tracks: voice 1 peaks in band 16, floor(16 × 4 / 23) = 2
// puts it on track 3, and that is speaker 2.
int64_t speakerOfVoice(int voice) { return voice == 0 ? 0 : 2; }

nlohmann::json metadataJson() { return metadataWith(stateShapes(1, 1, 2, 2, 4, 3), 1, 4, 2, 2); }

FixtureModel stepModel(const Options& options) {
  FixtureModel model;
  model.name = "ls_eend_step";
  // The oldest row is read before the new one is appended, so with two rows in the buffer the row
  // made at step 0 comes out at step 2, and the first two outputs show whatever the buffer started
  // with. A step with ingest 0 still appends a row of -10 and still counts, which lets a caller
  // push the last real rows out. The slice 161:184 is the eighth of 15 frames of 23 mels, since 7
  // × 23 = 161.
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    steps = inputs["enc_ret_scale"]
    if RAISE >= 0:
        assert not bool((steps == float(RAISE)).any()), "marker step"
    center = inputs["frame"].reshape([-1])[161:184]
    # One logit of 10 at the loudest band's slot when a tone is ingested, as arithmetic on
    # tensors (no value read into the graph's control flow).
    on = (center.max() > 1.0).float() * (inputs["ingest"][0] > 0.5).float()
    slot = 1.0 + torch.floor(torch.argmax(center).float() * 4.0 / 23.0)
    row = (-10.0 + 20.0 * on * (torch.arange(6).float() == slot).float()).reshape([1, 1, 6])
    buffer = inputs["top_buffer"]
    outputs = {"full_logits": buffer[:, 0:1, 0:LOGITS],
               "enc_ret_kv_out": inputs["enc_ret_kv"] + 1.0,
               "enc_ret_scale_out": SCALE_OUT,
               "enc_conv_cache_out": inputs["enc_conv_cache"] + 1.0,
               "dec_ret_kv_out": inputs["dec_ret_kv"] + 1.0,
               "dec_ret_scale_out": inputs["dec_ret_scale"] + 1.0}
    if TOP_OUT:
        outputs["top_buffer_out"] = torch.cat([buffer[:, 1:, :], row], 1)
    return outputs
)";
  // With the counter starting at zero, a value of 3 fails the fourth call; the default -1 makes
  // the guard in the script false.
  source = replaced(source, "RAISE", std::to_string(options.raiseAtStep));
  source = replaced(source, "LOGITS", options.variant == Variant::shortLogits ? "4" : "6");
  // The appended column is [1, 1], which fits because the small model has a single encoder layer.
  source = replaced(source, "SCALE_OUT",
                    options.variant == Variant::misshapenState
                        ? "torch.cat([steps + 1.0, torch.zeros([1, 1])], 1)"
                        : "steps + 1.0");
  model.source = replaced(source, "TOP_OUT", options.variant == Variant::withoutTopBufferOut ? "False" : "True");
  model.description = contract(metadataJson().at("state_shapes"), options);
  return model;
}

// Four heads of key size 64 must multiply to the width of 256, because the script reshapes a row
// of 256 values into [4, 1, 64].
nlohmann::json realMetadataJson() { return metadataWith(stateShapes(4, 2, 4, 64, 256, 8), 4, 256, 4, 64); }

FixtureModel realStepModel() {
  // Seeding comes before the first draw, and the parameters are drawn in list order, so reordering
  // or inserting an entry changes the weights after it.
  torch::manual_seed(345);
  const auto scaled = [](std::vector<int64_t> shape, int64_t fanIn) {
    return torch::randn(shape) / std::sqrt(static_cast<double>(fanIn));
  };
  FixtureModel model;
  model.name = "ls_eend_step";
  model.parameters = {
      {"w_in", scaled({345, 256}, 345)},   {"wq", scaled({4, 256, 256}, 256)}, {"wk", scaled({4, 256, 256}, 256)},
      {"wv", scaled({4, 256, 256}, 256)},  {"wo", scaled({4, 256, 256}, 256)}, {"wc", scaled({4, 256, 8}, 8)},
      {"w1", scaled({4, 256, 1024}, 256)}, {"w2", scaled({4, 1024, 256}, 1024)},
      {"dq", scaled({2, 256, 256}, 256)},  {"dk", scaled({2, 256, 256}, 256)}, {"dv", scaled({2, 256, 256}, 256)},
      {"dout", scaled({2, 256, 256}, 256)},  {"w_out", scaled({256, 6}, 256)},
  };
  // The states follow a real recurrence: the key-value memory decays by 0.9 at each step and takes
  // in the new product only as far as ingest allows, so ingest 0 leaves pure decay. The
  // convolution window drops its oldest column and adds the current one, staying at 8. Layer
  // normalisation after each block keeps values bounded over long runs.
  model.source = R"(
def retention(self, x: Tensor, kv: Tensor, wq: Tensor, wk: Tensor, wv: Tensor, ingest: Tensor) -> Tuple[Tensor, Tensor]:
    q = torch.matmul(x, wq).reshape([4, 1, 64])
    k = torch.matmul(x, wk).reshape([4, 64, 1])
    v = torch.matmul(x, wv).reshape([4, 1, 64])
    updated = kv * 0.9 + ingest * torch.matmul(k, v)
    return torch.matmul(q, updated).reshape([1, 256]), updated

def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ingest = inputs["ingest"].reshape([1, 1, 1])
    x = torch.tanh(torch.matmul(inputs["frame"].reshape([1, 345]), self.w_in))
    kv = inputs["enc_ret_kv"]
    conv = inputs["enc_conv_cache"]
    kvs: List[Tensor] = []
    convs: List[Tensor] = []
    for i in range(4):
        attended, updated = self.retention(x, kv[i], self.wq[i], self.wk[i], self.wv[i], ingest)
        window = torch.cat([conv[i, :, 1:], x.reshape([256, 1])], 1)
        mixed = (window * self.wc[i]).sum(1).reshape([1, 256])
        h = torch.layer_norm(x + torch.matmul(attended + mixed, self.wo[i]), [256])
        x = torch.layer_norm(h + torch.matmul(torch.relu(torch.matmul(h, self.w1[i])), self.w2[i]), [256])
        kvs.append(updated)
        convs.append(window)
    dkv = inputs["dec_ret_kv"]
    dkvs: List[Tensor] = []
    for i in range(2):
        attended, updated = self.retention(x, dkv[i], self.dq[i], self.dk[i], self.dv[i], ingest)
        x = torch.layer_norm(x + torch.matmul(attended, self.dout[i]), [256])
        dkvs.append(updated)
    row = torch.matmul(x, self.w_out).reshape([1, 1, 6])
    buffer = inputs["top_buffer"]
    return {"full_logits": buffer[:, 0:1, :],
            "enc_ret_kv_out": torch.stack(kvs),
            "enc_ret_scale_out": inputs["enc_ret_scale"] + 1.0,
            "enc_conv_cache_out": torch.stack(convs),
            "dec_ret_kv_out": torch.stack(dkvs),
            "dec_ret_scale_out": inputs["dec_ret_scale"] + 1.0,
            "top_buffer_out": torch.cat([buffer[:, 1:, :], row], 1)}
)";
  model.description = contract(realMetadataJson().at("state_shapes"), {});
  return model;
}

LSEENDModelDescriptor writeVariant(const fs::path& repository, ModelNames::LSEEND::Variant variant,
                                   const FixtureModel& model, const nlohmann::json& metadata, bool package) {
  const fs::path stem = repository / variant.stem();
  const fs::path folder = stem.parent_path();
  fs::create_directories(folder);
  // The caller's model is copied because its name is replaced by the variant's, which gives the
  // model and its JSON the same base name.
  FixtureModel named = model;
  named.name = variant.name();
  LSEENDModelDescriptor descriptor;
  descriptor.variant = variant;
  descriptor.modelPath = package ? writeModelPackage(folder, named) : writeModelBundle(folder, named);
  descriptor.metadataPath = folder / (variant.name() + ".json");
  // The temporary stream closes at the end of this statement, so the JSON is flushed before the
  // descriptor is returned.
  std::ofstream(descriptor.metadataPath) << metadata.dump(2);
  return descriptor;
}

std::vector<float> speak(const std::vector<Turn>& turns, int64_t sampleRate) {
  std::vector<float> samples;
  const auto rate = static_cast<double>(sampleRate);
  const auto ramp = static_cast<int64_t>(0.01 * rate);
  // The fixed start value makes the audio the same on each run, and the state runs on across turns
  // instead of restarting the noise.
  uint32_t noise = 12345;
  for (const auto& turn : turns) {
    const auto count = static_cast<int64_t>(std::llround(turn.seconds * rate));
    const double frequency = turn.voice == 0 ? 300.0 : 2000.0;
    for (int64_t i = 0; i < count; ++i) {
      // A faint noise floor keeps silent bands steady under the running-mean normalisation.
      noise = noise * 1664525u + 1013904223u;
      // The upper 24 bits divided by 2^23 fall in [0, 2), so the noise lies in [-0.001, 0.001).
      // The low bits of such a generator repeat quickly and are dropped.
      double value = 1e-3 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
      if (turn.voice >= 0) {
        // Fades keep the turn's edges from splashing energy over every band.
        const double fade = std::min({1.0, static_cast<double>(i) / static_cast<double>(ramp),
                                      static_cast<double>(count - 1 - i) / static_cast<double>(ramp)});
        // At 8000 Hz the ramp is 80 samples: sample 40 has fade 0.5, and the first and last
        // samples have 0. Turns shorter than about 20 ms never reach the full amplitude of 0.5.
        // The phase restarts with each turn, which the fade hides.
        value += 0.5 * fade * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
      }
      samples.push_back(static_cast<float>(value));
    }
  }
  return samples;
}

std::vector<FixtureSet> fixtureSets() {
  return {
      {"ls-eend",
       "Speakable LS-EEND step model (tracks by tone pitch, conv_delay lag in top_buffer), DIHARD III, compiled "
       "and as a package",
       [](const fs::path& folder) {
         writeVariant(folder / "ls-eend", ModelNames::LSEEND::Variant::dihard3, stepModel(), metadataJson());
         writeVariant(folder / "ls-eend-package", ModelNames::LSEEND::Variant::dihard3, stepModel(), metadataJson(),
                      true);
       }},
      {"ls-eend-real", "LS-EEND step model of realistic size with random weights, for benchmarks",
       [](const fs::path& folder) {
         writeVariant(folder / "ls-eend", ModelNames::LSEEND::Variant::dihard3, realStepModel(), realMetadataJson());
       }},
  };
}

}  // namespace sonmark::testing::lseend
