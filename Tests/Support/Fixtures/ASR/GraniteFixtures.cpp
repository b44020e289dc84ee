/*
 * Builds a miniature speech bundle whose window models are plain arithmetic, so a test can put
 * chosen words into audio and predict the ids. speak() turns a band number into a tone at
 * toneFrequency(), filterbank() sums the bins around that tone, and the windowModel() script
 * answers 1 + the loudest band, whose word stands at that band's place in words(). The sizes in
 * manifest(), the defaults of filterbank() and windowModel() and the length of words() depend on
 * one another, so a change to one of them has to be carried through the others.
 */
#include "Support/Fixtures/ASR/GraniteFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::testing::granite {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The GPT-2 byte-to-unicode alphabet: printable bytes stand for themselves, the others for
// U+0100 onward in order.
std::string byteCharacter(unsigned byte) {
  // This test and the one in the loop must stay the same, or two bytes could share a character and
  // the vocabulary would lose an id. The scalar is 256 plus the number of unprintable bytes below
  // this one: for the space, bytes 0 to 31 count, which gives 256 + 32 = U+0120.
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

// Two seconds give 3200 samples, 100 frames and 20 output positions. A hop of 16 makes 100 hops a
// second, twice the frame rate, so a feature row carries 2 × nMels values.
GraniteWindowMeta window(int64_t seconds, const std::string& package) {
  const int64_t frames = 50 * seconds;
  return {seconds, 1600 * seconds, frames, frames / 5, package, {"input_features", "attention_mask"},
          {"bpe_token_ids", "bpe_length"}};
}

}  // namespace

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("Cannot write " + file.string());
}

// The search restarts at the beginning after each replacement and still ends, because decimal
// digits cannot contain a name. A name inside a longer word is replaced too, so the scripts keep
// these names in capitals.
void substitute(std::string& source, const std::string& name, int64_t value) {
  for (auto at = source.find(name); at != std::string::npos; at = source.find(name)) {
    source.replace(at, name.size(), std::to_string(value));
  }
}

// The order is a contract: the index is the decode id, the mel band and the argument of
// toneFrequency() at once.
const std::vector<std::string>& words() {
  static const std::vector<std::string> list = {"red", "orange", "yellow", "green", "blue", "indigo", "violet", "black"};
  return list;
}

Json tokenizerJson() {
  Json vocab = Json::object();
  const std::string space = byteCharacter(' ');
  // Decode ids 0–7 are whole words, so that a band's tone reads as one word.
  for (std::size_t i = 0; i < words().size(); ++i) vocab[space + words()[i]] = static_cast<int64_t>(i);
  for (unsigned byte = 0; byte < 256; ++byte) vocab[byteCharacter(byte)] = 8 + byte;
  // Ids follow this order from 264, and a pair has to come after the merges that make its parts:
  // "he" 264, "ll" 265, "hell" 266, "hello" 267. No merge builds " red" or the other whole words,
  // so ids 0 to 7 are reached by decoding and not by encoding.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {space, "w"}, {"o", "r"}, {space + "w", "or"}, {"l", "d"},
      {space + "wor", "ld"}};
  Json mergeList = Json::array();
  int64_t next = 264;
  for (const auto& [left, right] : merges) {
    // One blank separates the two parts, which works because a space byte is itself written as
    // U+0120 here.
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

// With the defaults there are 17 bins and a width of 2, so band 0 takes bins 1 and 2 and band 7
// takes bins 15 and 16. With more bands than usable bins the width stays 1 and the last rows
// remain zero.
std::vector<float> filterbank(int64_t nFFT, int64_t nMels) {
  const int64_t bins = nFFT / 2 + 1;
  std::vector<float> weights(static_cast<std::size_t>(nMels * bins), 0.0f);
  // Band m sums its own run of bins above bin 0, so a tone at its centre is loudest in it.
  const int64_t width = std::max<int64_t>((bins - 1) / nMels, 1);
  for (int64_t m = 0; m < nMels; ++m) {
    for (int64_t k = 1 + width * m; k < std::min(bins, 1 + width * (m + 1)); ++k) {
      weights[static_cast<std::size_t>(m * bins + k)] = 1.0f;
    }
  }
  return weights;
}

// Repeats the band width of filterbank() and must change with it. Band 0 is centred at bin 1.5,
// and 1.5 × 1600 / 32 = 75 Hz; band 7 gives 775 Hz, still under the 800 Hz limit of the rate.
double toneFrequency(int64_t band) {
  const GraniteAsrManifest m = manifest();
  const int64_t bins = m.nFFT / 2 + 1;
  const int64_t width = std::max<int64_t>((bins - 1) / m.nMels, 1);
  const double centreBin = 1.0 + static_cast<double>(width * band) + static_cast<double>(width - 1) / 2.0;
  return centreBin * static_cast<double>(m.sampleRate) / static_cast<double>(m.nFFT);
}

// Words that overlap are added together, and a word that runs past the end is cut there. The
// tone's frequency is in hertz, so another sample rate speaks the same band. At 1600 Hz the
// default 0.3 s word has 480 samples, of which 48 rise and 48 fall.
std::vector<float> speak(const std::vector<SpokenWord>& spoken, double totalSeconds, double sampleRate) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(totalSeconds * sampleRate)), 0.0f);
  for (const auto& word : spoken) {
    const auto first = static_cast<std::size_t>(std::llround(word.startSeconds * sampleRate));
    const auto last = std::min(samples.size(), static_cast<std::size_t>(std::llround((word.startSeconds + word.seconds) * sampleRate)));
    const double frequency = toneFrequency(word.band);
    // Raised-cosine edges of 30 ms: a hard edge would ring at the cutoff of a resampler.
    const double fade = 0.03 * sampleRate;
    for (std::size_t i = first; i < last; ++i) {
      const double fromEdge = static_cast<double>(std::min(i - first, last - 1 - i));
      const double gain = fromEdge >= fade ? 1.0 : 0.5 * (1.0 - std::cos(std::numbers::pi * fromEdge / fade));
      samples[i] += static_cast<float>(0.5 * gain * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    }
  }
  return samples;
}

// Writes the lowest byte first whatever the host's byte order; the 8 × 17 weights take 544 bytes.
void writeFilterFile(const fs::path& file, const std::vector<float>& weights) {
  std::string bytes;
  for (const float w : weights) {
    uint32_t bits;
    std::memcpy(&bits, &w, 4);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
  }
  writeText(file, bytes);
}

// The script takes the smallest valid value as the floor and the largest value of five pooled
// frames as the peak. Masked rows become -1e9 and so turn blank, and a window without a valid row
// gives blanks and length 0. Twelve valid frames give (12 + 4) / 5 = 3 positions. The name is the
// package's stem, so the file written matches the one the manifest names.
FixtureModel windowModel(const GraniteWindowMeta& window, int64_t nMels) {
  FixtureModel model;
  model.name = fs::path(window.package).stem().string();
  // Vectorised: a Python loop with .item() calls makes the script interpreter slow.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    rows = inputs["input_features"][0]
    valid = (inputs["attention_mask"][0] > 0).unsqueeze(1)
    low = rows[:, :MELS]
    high = rows[:, MELS:]
    floor = torch.where(valid, torch.minimum(low, high), torch.full_like(low, 1e9)).min()
    bands = torch.where(valid, torch.maximum(low, high), torch.full_like(low, -1e9))
    peak, loudest = bands.reshape([BPE_FRAMES, POOL, MELS]).max(dim=1).values.max(dim=1)
    ids = torch.where(peak > floor + 1.0, loudest + 1, torch.zeros_like(loudest))
    count = valid.sum()
    length = torch.div(count + POOL - 1, POOL, rounding_mode="floor")
    return {"bpe_token_ids": ids.int().reshape([1, BPE_FRAMES]), "bpe_length": length.int().reshape([1])}
)";
  substitute(model.source, "BPE_FRAMES", window.bpeFrames);
  substitute(model.source, "POOL", window.frames / window.bpeFrames);
  substitute(model.source, "MELS", nMels);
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
