/*
 * Builds a small CTC model repository in which the audio spells out its own transcript.
 * speakTokens gives each frame a constant level that encodes a token id, the mel program averages
 * the frame back to that level, and the encoder program turns it into scores over 55 classes, with
 * 54 as the blank. The options change shapes, types and output names of the two models, while the
 * vocabulary and tokenizer files stay the same and follow piece().
 */
#include "Support/Fixtures/ASR/CtcFixtures.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace sonmark::testing::ctc {

namespace fs = std::filesystem;

namespace {

const std::string kBoundary = "\xE2\x96\x81";  // U+2581

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

// Ids 2 to 27 are letters inside a word and 28 to 53 the same letters at its start, so "c" is 4
// and "▁c" is 30. Any other id, the blank 54 included, gives an empty string.
std::string piece(std::int64_t id) {
  if (id == 0) return "<unk>";
  if (id == 1) return kBoundary;
  if (id >= 2 && id <= 27) return std::string(1, static_cast<char>('a' + id - 2));
  if (id >= 28 && id <= 53) return kBoundary + static_cast<char>('a' + id - 28);
  return {};
}

// "hi yo" becomes 35, 10, 52, 16. Only lower-case a to z and spaces fit the id ranges, and
// repeated spaces count as one. No blanks are inserted: CTC decoding merges equal ids in adjacent
// frames, so the "ll" in "all" (13, 13) needs a negative entry between them when spoken.
std::vector<std::int64_t> tokenIds(const std::string& text) {
  std::vector<std::int64_t> ids;
  bool wordStart = true;
  for (const char c : text) {
    if (c == ' ') {
      wordStart = true;
      continue;
    }
    const std::int64_t letter = c - 'a';
    ids.push_back(wordStart ? 28 + letter : 2 + letter);
    wordStart = false;
  }
  return ids;
}

// The + 1 keeps id 0 apart from silence, which stands for the blank, as does any negative entry.
// Dividing by a power of two keeps these small levels exact even in half precision.
// kSamplesPerFrame must match the 1280 samples per frame of the mel program.
std::vector<float> speakTokens(const std::vector<std::int64_t>& frames) {
  std::vector<float> samples(frames.size() * kSamplesPerFrame, 0.0f);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (frames[f] < 0) continue;
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(f * kSamplesPerFrame), kSamplesPerFrame,
                static_cast<float>(frames[f] + 1) / 16384.0f);
  }
  return samples;
}

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

FixtureModel melSpectrogramFixture(const BundleOptions& options) {
  FixtureModel model;
  model.name = "MelSpectrogram";
  // The frame count rounds up: 240000 samples are 187.5 frames, so there are 188 and the last is
  // half zeros, which halves a level spoken there. With FOURTH_QUARTER only the last 320 samples
  // of a frame set its level. With FOUR_D the reported length is 5 whatever the audio's length.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio"].float().reshape(-1)
    count = audio.shape[0]
    frames = (count + 1279) // 1280
    padded = torch.zeros(frames * 1280)
    padded[:count] = audio
    if FOURTH_QUARTER:
        mel = padded.reshape(1, 1, frames, 1280)[:, :, :, 960:].mean(3)
    else:
        mel = padded.reshape(1, 1, frames, 1280).mean(3)
    length = inputs["audio_length"].long()
    mel_length = torch.div(length + 1279, 1280, rounding_mode="floor").int()
    if FOUR_D:
        mel = mel.reshape(1, 1, frames, 1)
        mel_length = torch.full_like(mel_length, 5)
    out: Dict[str, Tensor] = {}
    out[MEL_NAME] = mel
    out["mel_length"] = mel_length
    return out
)";
  model.source = replaced(model.source, "FOUR_D", options.fourDimensionalMel ? "True" : "False");
  model.source = replaced(model.source, "FOURTH_QUARTER", options.fourthQuarter ? "True" : "False");
  // The name goes into both the program and the description, so the model itself stays valid and
  // only lacks the output that the encoder takes as input.
  const std::string melName = options.missingMel ? "features" : "melspectrogram_features";
  model.source = replaced(model.source, "MEL_NAME", "\"" + melName + "\"");
  const auto audioType = options.halfAudio ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
  const std::vector<std::int64_t> audioShape =
      options.flatAudio ? std::vector<std::int64_t>{240000} : std::vector<std::int64_t>{1, 240000};
  model.description.inputs = {arrayFeature("audio", audioType, audioShape),
                              arrayFeature("audio_length", MLMultiArrayDataType::int32, {1})};
  model.description.outputs = {
      arrayFeature(melName, MLMultiArrayDataType::float32,
                   options.fourDimensionalMel ? std::vector<std::int64_t>{1, 1, 188, 1} : std::vector<std::int64_t>{1, 1, 188}),
      arrayFeature("mel_length", MLMultiArrayDataType::int32, {1})};
  return model;
}

FixtureModel audioEncoderFixture(const BundleOptions& options) {
  using Head = BundleOptions::Head;
  FixtureModel model;
  model.name = "AudioEncoder";
  // A level of 0 rounds to -1 and is mapped to 54, the blank; 4/16384 gives token 3. The chosen
  // class scores 10 against 0, so its log probability is about -0.002 and the others' about -10.
  // In the length-sensitive form, frames from mel_length on have equal scores, about -4.007 for
  // each class.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    levels = inputs["melspectrogram_features"].float().reshape(-1)
    token = torch.round(levels * 16384.0).int() - 1
    token = torch.where(token < 0, torch.full_like(token, 54), token).clamp(0, 54)
    logits = (token.unsqueeze(1) == torch.arange(55).int().unsqueeze(0)).float() * 10.0
    if LENGTH_SENSITIVE:
        # Frames from mel_length on are flat, so a wrong length shows in the log probabilities.
        counted = torch.arange(token.shape[0]).int() < inputs["mel_length"][0]
        logits = logits * counted.float().unsqueeze(1)
    logp = torch.log_softmax(logits, dim=1)
    out: Dict[str, Tensor] = {}
    HEAD
    return out
)";
  model.source = replaced(model.source, "LENGTH_SENSITIVE", options.fourDimensionalMel ? "True" : "False");
  std::string head;
  std::vector<MLFeatureDescription> outputs;
  const std::vector<std::int64_t> frameMajor{1, 188, 55};
  switch (options.head) {
    case Head::logSoftmax:
      head = R"(out["ctc_head_output"] = logp.unsqueeze(0))";
      outputs = {arrayFeature("ctc_head_output", MLMultiArrayDataType::float32, frameMajor)};
      break;
    case Head::raw:
      // The second statement carries its own four spaces, since the text lands inside the Python
      // function body. The log probability output is all zeros here, so only the raw scores carry
      // the tokens.
      head = "out[\"ctc_head_raw_output\"] = logits.unsqueeze(0)\n    out[\"ctc_head_output\"] = torch.zeros(1, token.shape[0], 55)";
      outputs = {arrayFeature("ctc_head_raw_output", MLMultiArrayDataType::float32, frameMajor),
                 arrayFeature("ctc_head_output", MLMultiArrayDataType::float32, frameMajor)};
      break;
    case Head::transposed:
      // Classes come before frames here: 188 x 55 is turned to 55 x 188 and gains two dimensions
      // of size 1.
      head = R"(out["ctc_head_output"] = logp.t().unsqueeze(0).unsqueeze(2))";
      outputs = {arrayFeature("ctc_head_output", MLMultiArrayDataType::float32, {1, 55, 1, 188})};
      break;
    case Head::half:
      head = R"(out["ctc_head_output"] = logp.unsqueeze(0).half())";
      outputs = {arrayFeature("ctc_head_output", MLMultiArrayDataType::float16, frameMajor)};
      break;
    case Head::int32:
      // This head returns the token ids themselves, one per frame, instead of scores.
      head = R"(out["ctc_head_output"] = token.int().reshape(1, token.shape[0], 1))";
      outputs = {arrayFeature("ctc_head_output", MLMultiArrayDataType::int32, {1, 188, 1})};
      break;
    case Head::rank2:
      head = R"(out["ctc_head_output"] = torch.zeros(1, 5))";
      outputs = {arrayFeature("ctc_head_output", MLMultiArrayDataType::float32, {1, 5})};
      break;
    case Head::missing:
      head = R"(out["other"] = logp)";
      outputs = {arrayFeature("other", MLMultiArrayDataType::float32, {188, 55})};
      break;
  }
  model.source = replaced(model.source, "HEAD", head);
  model.description.inputs = {
      arrayFeature("melspectrogram_features", MLMultiArrayDataType::float32,
                   options.fourDimensionalMel ? std::vector<std::int64_t>{1, 1, 188, 1} : std::vector<std::int64_t>{1, 1, 188}),
      arrayFeature("mel_length", MLMultiArrayDataType::int32, {1}),
      arrayFeature("input_1", MLMultiArrayDataType::float16, {1, 1, 1, 1})};
  model.description.outputs = outputs;
  return model;
}

std::string vocabularyJson() {
  nlohmann::json vocabulary = nlohmann::json::object();
  // The JSON object sorts its keys as text, "10" before "2", so a reader must go by key and not by
  // order.
  for (std::int64_t id = 0; id < kVocabularySize; ++id) vocabulary[std::to_string(id)] = piece(id);
  return vocabulary.dump();
}

std::string tokenizerJson() {
  nlohmann::json pieces = nlohmann::json::array();
  for (std::int64_t id = 0; id < kVocabularySize; ++id) {
    // "▁a" as one piece scores -1, while "▁" and "a" apart score -3 - 2 = -5. The best
    // segmentation is therefore the joined piece, the same ids that tokenIds gives. The position
    // in the array is the id.
    const double score = id == 0 ? 0.0 : id == 1 ? -3.0 : id < 28 ? -2.0 : -1.0;
    pieces.push_back(nlohmann::json::array({piece(id), score}));
  }
  const nlohmann::json unknown = {{"id", 0},          {"content", "<unk>"}, {"single_word", false}, {"lstrip", false},
                                  {"rstrip", false}, {"normalized", false}, {"special", true}};
  const nlohmann::json metaspace = {
      {"type", "Metaspace"}, {"replacement", kBoundary}, {"prepend_scheme", "always"}, {"split", true}};
  // The decoder reuses the Metaspace settings of the pre-tokenizer, so the boundary marks put in
  // front of words turn back into spaces.
  const nlohmann::json tokenizer = {
      {"version", "1.0"},
      {"added_tokens", nlohmann::json::array({unknown})},
      {"normalizer", {{"type", "Lowercase"}}},
      {"pre_tokenizer", metaspace},
      {"post_processor", nullptr},
      {"decoder", metaspace},
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"byte_fallback", false}, {"vocab", pieces}}}};
  return tokenizer.dump();
}

std::string tokenizerConfigJson() {
  return R"({"tokenizer_class": "PreTrainedTokenizerFast", "unk_token": "<unk>", "model_max_length": 1000000})";
}

void writeRepository(const fs::path& folder, const BundleOptions& options) {
  fs::create_directories(folder);
  writeModelBundle(folder, melSpectrogramFixture(options));
  writeModelBundle(folder, audioEncoderFixture(options));
  writeText(folder / "vocab.json", vocabularyJson());
  writeText(folder / "tokenizer.json", tokenizerJson());
  writeText(folder / "tokenizer_config.json", tokenizerConfigJson());
}

std::vector<FixtureSet> fixtureSets() {
  // The set is written with the default options.
  return {{"ctc", "Speakable Parakeet CTC repository: bundles, vocab.json and tokenizer files (blank 54)",
           [](const fs::path& folder) { writeRepository(folder); }}};
}

}  // namespace sonmark::testing::ctc
