/*
 * Generates TorchScript models whose Sortformer-like outputs can be predicted by hand, together
 * with the tones that drive them. For sortformerFixture, one Geometry and one set of Names feed
 * both the declared features and the text of the forward method, which keeps the two in agreement.
 * A tone's level becomes a code per encoder frame, the code is stored in the embeddings, and it
 * turns into speaker probabilities again when those embeddings come back as cache or queue rows.
 * The builders return plain FixtureModel values, and files are written when the function of a
 * fixture set runs.
 */
#include "Support/Fixtures/Diarizer/SortformerFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <numbers>

namespace sonmark::testing::sortformer {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr auto int32 = MLMultiArrayDataType::int32;

// The two sizes without defaults come first, so Geometry{14, 128} sets them and keeps the rest.
// Predictions cover cache, queue and chunk together: 188 + 40 + 14 = 242 rows, or 609 with 381
// chunk frames.
struct Geometry {
  int64_t chunkFrames;  // encoder frames with context
  int64_t melBands;
  int64_t spkcache = 188;
  int64_t fifo = 40;
  int64_t dims = 512;
  int64_t speakers = 4;
};

Geometry geometryOf(const Options& options) {
  return Geometry{options.highContext ? 381 : 14, options.melBands};
}

// Replaces plain substrings, not whole words, so callers must order overlapping keys with care.
// The search resumes after the inserted value, which lets a value contain its own key without
// looping; the key must not be empty.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Keeps a whole number a float literal in the generated source: -8 prints as "-8" and becomes
// "-8.0", while text that already has a point or an exponent is left as it is.
std::string number(double value) {
  std::ostringstream out;
  out << value;
  std::string text = out.str();
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

struct Names {
  std::string chunk, chunkLengths, spkcache, spkcacheLengths, fifo, fifoLengths, predictions, embeddings, lengths;
};

// The initialisers are positional and all strings, so a swapped pair would still compile; keep
// them in the member order of Names.
Names namesOf(bool alias) {
  if (alias) {
    return {"audio_signal", "audio_signal_lengths", "speaker_cache", "speaker_cache_lengths", "fifo_queue",
            "fifo_queue_lengths", "preds", "chunk_pre_encode_embs", "chunk_pre_encode_lengths"};
  }
  return {"chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo", "fifo_lengths",
          "speaker_preds", "chunk_pre_encoder_embs", "chunk_pre_encoder_lengths"};
}

// The chunk is measured in mel rows, eight to an encoder frame, whereas cache and queue are
// measured in encoder frames: 14 frames and 128 bands give a chunk of [1, 112, 128].
std::vector<MLFeatureDescription> inputsOf(const Geometry& g, const Names& n) {
  return {arrayFeature(n.chunk, float32, {1, g.chunkFrames * 8, g.melBands}),
          arrayFeature(n.chunkLengths, int32, {1}),
          arrayFeature(n.spkcache, float32, {1, g.spkcache, g.dims}),
          arrayFeature(n.spkcacheLengths, int32, {1}),
          arrayFeature(n.fifo, float32, {1, g.fifo, g.dims}),
          arrayFeature(n.fifoLengths, int32, {1})};
}

// The order predictions, embeddings, lengths matters, because sortformerFixture marks missing
// outputs by position.
std::vector<MLFeatureDescription> outputsOf(const Geometry& g, const Names& n, MLMultiArrayDataType predictionType) {
  return {arrayFeature(n.predictions, predictionType, {1, g.spkcache + g.fifo + g.chunkFrames, g.speakers}),
          arrayFeature(n.embeddings, float32, {1, g.chunkFrames, g.dims}),
          arrayFeature(n.lengths, int32, {1})};
}

}  // namespace

std::vector<float> speak(const std::vector<Turn>& turns, double sampleRate) {
  std::vector<float> samples;
  for (const auto& turn : turns) {
    // Rounded per turn, so 0.5 s at 16 kHz gives 8000 samples; seconds must not be negative.
    const auto count = static_cast<std::size_t>(std::llround(turn.seconds * sampleRate));
    // Each voice has ten times the amplitude of the one before, a hundredfold in power or about
    // 4.6 in natural log, which separates the levels that the thresholds tell apart.
    const double amplitude = turn.voice == Voice::a ? 0.03 : turn.voice == Voice::b ? 0.3
                             : turn.voice == Voice::marker ? 3.0 : 0.0;
    const std::size_t start = samples.size();
    samples.resize(start + count, 0.0f);
    // The resize has already filled a silent turn with zeros.
    if (amplitude == 0.0) continue;
    for (std::size_t i = 0; i < count; ++i) {
      // Time counts from the start of the whole signal, not of the turn, so the phase runs on
      // across turns and only the amplitude changes at a boundary.
      const double t = static_cast<double>(start + i) / sampleRate;
      samples[start + i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
    }
  }
  return samples;
}

// Uses the same 14 frames and 128 bands as a default Options, so these descriptions match
// sortformerFixture() and must change along with it.
std::vector<MLFeatureDescription> defaultInputs(bool aliasNames) {
  return inputsOf(Geometry{14, 128}, namesOf(aliasNames));
}

std::vector<MLFeatureDescription> defaultOutputs(bool aliasNames) {
  return outputsOf(Geometry{14, 128}, namesOf(aliasNames), float32);
}

FixtureModel sortformerFixture(const Options& options) {
  const Geometry g = geometryOf(options);
  const Names n = namesOf(options.aliasNames);
  FixtureModel model;
  model.name = options.name;
  // One row of four speaker slots per voice code: row 0 silence, row 1 voice A, row 2 voice B. The
  // source indexes it with the rounded code, clamped to 0…2.
  model.parameters = {{"table", torch::tensor({0.01f, 0.01f, 0.01f, 0.01f, 0.9f, 0.05f, 0.05f, 0.05f, 0.05f, 0.9f,
                                               0.05f, 0.05f}).reshape({3, 4})}};
  // Mel rows from the chunk length on count as -100, so padding can neither speak nor raise,
  // though the weighted sums still include it. Lengths round up to frames: 100 rows give floor(107
  // / 8) = 13. The ten leading embedding elements are the code, the valid flag and eight row sums,
  // hence dims - 10 zeros. Packing example with 3 cached and 2 queued rows: outputs 0–2 read cache
  // rows 0–2, outputs 3–4 read index 188–189, and output 5 reads 228, the first chunk frame.
  // Outputs from 19 on are 0.01; the clamp keeps their unused index in bounds.
  std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    chunk = inputs["CHUNK"]
    length = inputs["CHUNK_LENGTHS"][0]
    cached = inputs["SPKCACHE_LENGTHS"][0]
    queued = inputs["FIFO_LENGTHS"][0]
    rows = chunk.size(1)
    bands = chunk.size(2)
    frames = rows // 8
    valid = torch.arange(rows).reshape([1, rows, 1]) < length
    masked = torch.where(valid, chunk, torch.full_like(chunk, -100.0))
    level = masked.reshape([1, frames, 8 * bands]).amax(2)
    if RAISE:
        assert not bool((level > MARKER).any()), "marker level in the chunk"
    code = (level > SILENCE).float() + (level > VOICE_B).float()
    embedded = torch.floor((length.float() + 7.0) / 8.0).int()
    frame_valid = (torch.arange(frames).reshape([1, frames]) < embedded).float()
    code = code * frame_valid
    weights = torch.arange(bands).float() + 1.0
    weighted = (chunk * weights).sum(2).reshape([1, frames, 8])
    dims = inputs["SPKCACHE"].size(2)
    embs = torch.cat([code.unsqueeze(2), frame_valid.unsqueeze(2), weighted,
                      torch.zeros([1, frames, dims - 10])], 2)
    # The cached rows, the queued rows and the chunk's frames, packed from row 0 by an index
    # rather than by slices of data-dependent length, so that the graph keeps fixed shapes.
    cache_rows = inputs["SPKCACHE"].size(1)
    fifo_rows = inputs["FIFO"].size(1)
    total = cache_rows + fifo_rows + frames
    codes = torch.cat([inputs["SPKCACHE"][0, :, 0], inputs["FIFO"][0, :, 0], code[0]])
    row = torch.arange(total)
    index = torch.where(row < cached, row, torch.where(row < cached + queued, row - cached + cache_rows,
                                                       row - cached - queued + cache_rows + fifo_rows))
    picked = self.table[codes[index.clamp(0, total - 1)].round().long().clamp(0, 2)]
    inside = (row < cached + queued + frames).unsqueeze(1)
    preds = torch.where(inside, picked, torch.full_like(picked, 0.01)).unsqueeze(0)
    lengths = embedded.reshape([1])
    out: Dict[str, Tensor] = {}
    if RETURN_PREDICTIONS:
        out["PREDICTIONS"] = preds
    if RETURN_EMBEDDINGS:
        out["EMBEDDINGS"] = embs
    if RETURN_LENGTHS:
        out["LENGTHS"] = lengths
    return out
)";
  // Matches the role names, not the feature names, so the same option value works with aliases.
  const auto missing = [&](const std::string& role) {
    return std::find(options.missingOutputs.begin(), options.missingOutputs.end(), role) !=
           options.missingOutputs.end();
  };
  // The placeholders are upper case and the names put in are lower case, so a later replacement
  // cannot hit text that an earlier one inserted.
  source = replaced(source, "RAISE", options.raiseOnMarker ? "True" : "False");
  source = replaced(source, "MARKER", number(kMarkerAbove));
  source = replaced(source, "SILENCE", number(kSilenceBelow));
  source = replaced(source, "VOICE_B", number(kVoiceBAbove));
  // The RETURN_ flags have to go before the bare output names; otherwise replacing PREDICTIONS
  // would turn RETURN_PREDICTIONS into an undefined variable.
  source = replaced(source, "RETURN_PREDICTIONS", missing("predictions") ? "False" : "True");
  source = replaced(source, "RETURN_EMBEDDINGS", missing("embeddings") ? "False" : "True");
  source = replaced(source, "RETURN_LENGTHS", missing("lengths") ? "False" : "True");
  source = replaced(source, "CHUNK_LENGTHS", n.chunkLengths);
  source = replaced(source, "SPKCACHE_LENGTHS", n.spkcacheLengths);
  source = replaced(source, "FIFO_LENGTHS", n.fifoLengths);
  // The quotes are part of the key here, so the dictionary keys change and nothing else does.
  source = replaced(source, "\"CHUNK\"", "\"" + n.chunk + "\"");
  source = replaced(source, "\"SPKCACHE\"", "\"" + n.spkcache + "\"");
  source = replaced(source, "\"FIFO\"", "\"" + n.fifo + "\"");
  source = replaced(source, "PREDICTIONS", n.predictions);
  source = replaced(source, "EMBEDDINGS", n.embeddings);
  // Quoted as well, so that it matches the output key alone.
  model.source = replaced(source, "\"LENGTHS\"", "\"" + n.lengths + "\"");

  model.description.inputs = inputsOf(g, n);
  model.description.outputs =
      outputsOf(g, n, options.float16Predictions ? MLMultiArrayDataType::float16 : float32);
  const char* roles[] = {"predictions", "embeddings", "lengths"};
  // A missing output stays in the description but is optional, in step with the "if False" that
  // keeps the source from returning it.
  for (std::size_t i = 0; i < 3; ++i) model.description.outputs[i].isOptional = missing(roles[i]);
  model.description.metadata = {{"author", "Sonmark tests"}, {"purpose", "speakable Sortformer"}};
  return model;
}

// Generates one line of source per array output; a shape of {1, 4} in int32 becomes
// torch.zeros([1, 4]).int(). Names go into the source unescaped, so they must not contain quotes
// or backslashes.
FixtureModel describedFixture(const std::string& name, std::vector<MLFeatureDescription> inputs,
                              std::vector<MLFeatureDescription> outputs) {
  FixtureModel model;
  model.name = name;
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
)";
  for (const auto& output : outputs) {
    // The forward method returns tensors only, so an output without an array constraint is
    // declared but never produced.
    if (!output.multiArrayConstraint) continue;
    const auto& array = *output.multiArrayConstraint;
    std::string shape;
    for (const int64_t size : array.shape) shape += (shape.empty() ? "" : ", ") + std::to_string(size);
    // Data types other than these three fall back to float.
    const char* type = array.dataType == MLMultiArrayDataType::float16   ? "half"
                       : array.dataType == MLMultiArrayDataType::float64 ? "double"
                       : array.dataType == int32                         ? "int"
                                                                         : "float";
    model.source += "    out[\"" + output.name + "\"] = torch.zeros([" + shape + "])." + type + "()\n";
  }
  model.source += "    return out\n";
  // Every output becomes optional, whatever the caller passed, since some of them may not be
  // returned.
  for (auto& output : outputs) output.isOptional = true;
  model.description.inputs = std::move(inputs);
  model.description.outputs = std::move(outputs);
  return model;
}

// Has the same name as the default speakable model, so the two need separate folders. It accepts
// 128 mel bands only, as its first layer takes 8 × 128 = 1024 values per frame.
FixtureModel realSortformerFixture() {
  // Seeds libtorch's global generator, so later draws in the process are affected too. The weights
  // depend on the order of the parameter list below; inserting or reordering an entry changes
  // those after it.
  torch::manual_seed(242);
  // Dividing by the square root of the fan-in keeps a product's variance near that of its input,
  // so values do not grow from layer to layer.
  const auto scaled = [](std::vector<int64_t> shape, int64_t fanIn) {
    return torch::randn(shape) / std::sqrt(static_cast<double>(fanIn));
  };
  FixtureModel model;
  model.name = kModelName;
  model.parameters = {
      {"pre", scaled({1024, 512}, 1024)}, {"wq", scaled({512, 512}, 512)},   {"wk", scaled({512, 512}, 512)},
      {"wv", scaled({512, 512}, 512)},    {"wo", scaled({512, 512}, 512)},   {"ff1", scaled({512, 2048}, 512)},
      {"ff2", scaled({2048, 512}, 2048)}, {"head", scaled({512, 4}, 512)},
  };
  // One attention step and one feed-forward step, each added to its input; 22.6 is about the
  // square root of the width 512. The cache and queue lengths are not read, so the cost is that of
  // all 242 rows however few are filled.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    chunk = inputs["chunk"]
    frames = chunk.size(1) // 8
    embs = torch.relu(torch.matmul(chunk.reshape([1, frames, 1024]) / 16.0, self.pre))
    x = torch.cat([inputs["spkcache"], inputs["fifo"], embs], 1)[0]
    q = torch.matmul(x, self.wq)
    k = torch.matmul(x, self.wk)
    v = torch.matmul(x, self.wv)
    attention = torch.softmax(torch.matmul(q, k.t()) / 22.6, 1)
    x = x + torch.matmul(torch.matmul(attention, v), self.wo)
    x = x + torch.matmul(torch.relu(torch.matmul(x, self.ff1)), self.ff2)
    preds = torch.sigmoid(torch.matmul(x, self.head)).unsqueeze(0)
    length = torch.floor((inputs["chunk_lengths"].float() + 7.0) / 8.0).int()
    return {"speaker_preds": preds, "chunk_pre_encoder_embs": embs, "chunk_pre_encoder_lengths": length}
)";
  const Geometry g{14, 128};
  model.description.inputs = inputsOf(g, namesOf(false));
  model.description.outputs = outputsOf(g, namesOf(false), float32);
  return model;
}

std::vector<FixtureSet> fixtureSets() {
  return {
      {"sortformer",
       "Speakable Sortformer models (tones coded by level): default, high-context, alias names, float16 "
       "predictions, 80 mel bands, marker-raising",
       [](const std::filesystem::path& folder) {
         // Starts from default options and changes one thing, so each variant differs from the
         // default model in a single respect besides its name. The names must stay distinct,
         // because the bundles share a folder.
         const auto variant = [&](const char* name, auto change) {
           Options options;
           options.name = name;
           change(options);
           writeModelBundle(folder, sortformerFixture(options));
         };
         writeModelBundle(folder, sortformerFixture());
         variant(kHighContextName, [](Options& o) { o.highContext = true; });
         variant("SortformerAliases", [](Options& o) { o.aliasNames = true; });
         variant("SortformerFloat16", [](Options& o) { o.float16Predictions = true; });
         variant("Sortformer80Bands", [](Options& o) { o.melBands = 80; });
         variant("SortformerMarker", [](Options& o) { o.raiseOnMarker = true; });
       }},
      {"sortformer-real", "Sortformer model of the default geometry with random weights, for benchmarks",
       [](const std::filesystem::path& folder) { writeModelBundle(folder, realSortformerFixture()); }},
  };
}

}  // namespace sonmark::testing::sortformer
