/*
 * Builds a small speech-model bundle on disk, in which the manifest, the tokenizer files, the mel
 * filterbank and one model package per window agree with each other. The flow starts in
 * writeBundle: it takes the manifest, writes the JSON and binary files under the names the
 * manifest gives, and turns each window entry into a model whose input and output shapes come from
 * that entry. Sizes are kept tiny, and several appear as literals in more than one function, so a
 * change to one must be carried to the others.
 */
#include "Support/GraniteFixtures.h"

#include <fstream>
#include <stdexcept>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::testing::granite {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The GPT-2 byte-to-unicode alphabet: printable bytes stand for themselves, the others for
// U+0100 onward in order.
std::string byteCharacter(unsigned byte) {
  // The same three ranges are tested again in the loop below, and both tests must stay equal or
  // two bytes could get one character. Space (32) has 32 remapped bytes before it, so it becomes
  // 256 + 32 = 288, U+0120; byte 127 follows with U+0121.
  const bool itself = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
  unsigned scalar = byte;
  if (!itself) {
    scalar = 256;
    for (unsigned b = 0; b < byte; ++b) {
      if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255))) ++scalar;
    }
  }
  std::string text;
  unicode::appendUtf8(text, static_cast<char32_t>(scalar));
  return text;
}

Json addedToken(int64_t id, const std::string& content) {
  return {{"id", id},       {"content", content}, {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// Binary mode matters because writeFilterFile sends raw float bytes through here. A file that
// can't be opened leaves the stream failed, so it throws as well.
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("Cannot write " + file.string());
}

// For 2 seconds this gives 3200 samples, 100 feature frames and 20 output positions. The factors
// 1600, 50 and 5 repeat sampleRate, featureFramesPerSecond and bpePoolingWindow in manifest().
GraniteWindowMeta window(int64_t seconds, const std::string& package) {
  const int64_t frames = 50 * seconds;
  return {seconds, 1600 * seconds, frames, frames / 5, package, {"input_features", "attention_mask"},
          {"bpe_token_ids", "bpe_length"}};
}

}  // namespace

// Ids 0 to 255 equal the byte values, the nine merges take 256 to 264, and the added tokens start
// at 300, clear of both. "hello world" therefore encodes as 259 ("hello") and 264 (" world").
Json tokenizerJson() {
  Json vocab = Json::object();
  for (unsigned byte = 0; byte < 256; ++byte) vocab[byteCharacter(byte)] = byte;
  // A merge is written as two pieces with a space between them, so the space byte itself must
  // appear in its remapped form.
  const std::string space = byteCharacter(' ');
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {space, "w"}, {"o", "r"}, {space + "w", "or"}, {"l", "d"},
      {space + "wor", "ld"}};
  Json mergeList = Json::array();
  int64_t next = 256;
  // List order is merge priority, and each pair may use only single bytes or results of earlier
  // pairs: "hell" needs "he" and "ll" first.
  for (const auto& [left, right] : merges) {
    mergeList.push_back(left + " " + right);
    vocab[left + right] = next++;
  }
  return {{"version", "1.0"},
          {"added_tokens", Json::array({addedToken(300, "<|audio|>"), addedToken(301, "<|start_of_role|>"),
                                        addedToken(302, "<|end_of_role|>"), addedToken(303, "<|end_of_text|>")})},
          {"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
          {"post_processor", nullptr},
          {"decoder", {{"type", "ByteLevel"}}},
          {"model",
           {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"vocab", vocab}, {"merges", mergeList}}}};
}

Json tokenizerConfigJson() {
  return {{"tokenizer_class", "GPT2Tokenizer"}, {"clean_up_tokenization_spaces", false}, {"eos_token", "<|end_of_text|>"}};
}

GraniteAsrManifest manifest() {
  GraniteAsrManifest m;
  m.modelID = "granite-speech-4.1-2b-nar-fixture";
  m.sampleRate = 1600;
  m.nFFT = 32;
  m.winLength = 24;
  m.hopLength = 16;
  m.nMels = 8;
  m.featureFramesPerSecond = 50;
  m.bpePoolingWindow = 5;
  m.defaultWindowSeconds = 2;
  m.defaultOverlapSeconds = 0.5;
  m.speedWindowSeconds = 3;
  m.speedOverlapSeconds = 0.5;
  m.melFilters = kFilterFile;
  m.tokenizer = "tokenizer.json";
  m.windows = {{"2s", window(2, kBalancedPackage)}, {"3s", window(3, kSpeedPackage)}};
  return m;
}

// Returns nMels rows of nFFT / 2 + 1 weights, row after row. With nFFT 32 and nMels 8 there are 17
// bins and a step of 16 / 9, so the first filter weighs bins 1, 2 and 3 with 0.5625, 0.875 and
// 0.3125.
std::vector<float> filterbank(int64_t nFFT, int64_t nMels) {
  const int64_t bins = nFFT / 2 + 1;
  std::vector<float> weights(static_cast<std::size_t>(nMels * bins), 0.0f);
  // Overlapping triangles spread evenly over the bins, peak 1.
  const double step = static_cast<double>(bins - 1) / static_cast<double>(nMels + 1);
  for (int64_t m = 0; m < nMels; ++m) {
    const double left = step * static_cast<double>(m), centre = left + step, right = centre + step;
    for (int64_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k);
      const double w = f <= centre ? (f - left) / step : (right - f) / step;
      // Bins outside the triangle give a zero or negative weight and keep the initial 0.
      if (w > 0) weights[static_cast<std::size_t>(m * bins + k)] = static_cast<float>(w);
    }
  }
  return weights;
}

void writeFilterFile(const fs::path& file, const std::vector<float>& weights) {
  std::string bytes;
  for (const float w : weights) {
    uint32_t bits;
    std::memcpy(&bits, &w, 4);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
  }
  writeText(file, bytes);
}

// The ids are zeros whatever the audio holds; only the length follows the input. It is the count
// of valid mask frames divided by 5, rounded up: 100 gives 20, 101 gives 21, and an empty mask
// gives 0.
FixtureModel windowModel(const GraniteWindowMeta& window, int64_t nMels) {
  FixtureModel model;
  model.name = fs::path(window.package).stem().string();
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    valid = inputs["attention_mask"].sum()
    ids = torch.zeros([1, BPE_FRAMES]).int()
    length = torch.div(valid + 4, 5, rounding_mode="floor").reshape([1]).int()
    return {"bpe_token_ids": ids, "bpe_length": length}
)";
  const std::string frames = std::to_string(window.bpeFrames);
  // Replaces the first match only, 10 being the placeholder's length, so the script may name
  // BPE_FRAMES just once.
  model.source.replace(model.source.find("BPE_FRAMES"), 10, frames);
  model.description.inputs = {
      arrayFeature("input_features", MLMultiArrayDataType::float32, {1, window.frames, 2 * nMels}),
      arrayFeature("attention_mask", MLMultiArrayDataType::int32, {1, window.frames})};
  model.description.outputs = {arrayFeature("bpe_token_ids", MLMultiArrayDataType::int32, {1, window.bpeFrames}),
                               arrayFeature("bpe_length", MLMultiArrayDataType::int32, {1})};
  return model;
}

void writeBundle(const fs::path& folder) {
  fs::create_directories(folder);
  const GraniteAsrManifest m = manifest();
  writeText(folder / "granite_manifest.json", m.toJson().dump(2));
  writeFilterFile(folder / kFilterFile, filterbank());
  writeText(folder / "tokenizer.json", tokenizerJson().dump());
  writeText(folder / "tokenizer_config.json", tokenizerConfigJson().dump());
  for (const auto& [key, entry] : m.windows) writeModelPackage(folder, windowModel(entry));
}

std::vector<FixtureSet> fixtureSets() {
  return {{"granite-nar", "Granite NAR bundle: 2 s and 3 s window packages, 8 mel bands, byte-level BPE tokenizer",
           [](const fs::path& folder) { writeBundle(folder); }}};
}

}  // namespace sonmark::testing::granite
