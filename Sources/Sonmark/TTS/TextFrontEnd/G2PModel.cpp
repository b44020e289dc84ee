/*
 * Turns a word into phonemes by greedy decoding. The first call reads the vocabulary and both
 * models under a lock and publishes them as one immutable bundle; later calls reuse it.
 * Phonemizing then maps characters to ids, runs the encoder once and runs the decoder repeatedly,
 * feeding back the best id until the end token or the step limit. The collected ids are finally
 * looked up as phoneme strings.
 */
#include "Sonmark/TTS/TextFrontEnd/G2PModel.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <tuple>

#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/TTS/TextFrontEnd/G2PDecoding.h"
#include "Sonmark/TTS/TtsModels.h"

namespace sonmark {

// What one call to phonemize needs, held by shared pointers. The caller takes it under the lock
// and works on it after release, so predictions from several threads may overlap on the same
// models.
struct G2PModel::Loaded {
  std::shared_ptr<const std::unordered_map<std::string, std::int32_t>> graphemeToId;
  std::shared_ptr<const std::unordered_map<std::int64_t, std::string>> idToPhoneme;
  std::int32_t bosTokenId;
  std::int32_t eosTokenId;
  std::int32_t unkTokenId;
  std::shared_ptr<MLModel> encoder;
  std::shared_ptr<MLModel> decoder;
};

namespace {

// An integral JSON number (3 or 3.0): its value when it fits an int32 id, else out of range.
struct IdReading {
  bool integral = false;
  std::optional<std::int32_t> id;
};

IdReading readId(const nlohmann::json& value) {
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return {true, number <= static_cast<std::uint64_t>(highest) ? std::optional(static_cast<std::int32_t>(number))
                                                                 : std::nullopt};
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return {true, number >= lowest && number <= highest ? std::optional(static_cast<std::int32_t>(number))
                                                        : std::nullopt};
  }
  if (!value.is_number_float()) return {};
  const double number = value.get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number) return {};
  return {true, number >= lowest && number <= highest ? std::optional(static_cast<std::int32_t>(number))
                                                      : std::nullopt};
}

// Reads a whole string as a signed decimal number: "+7" and "007" both give 7, "12x" gives
// nothing.
std::optional<std::int64_t> decimalKey(const std::string& key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Eighteen digits stay below the int64 maximum of about 9.2e18, so the loop cannot overflow.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

G2PModel::G2PModel() : logger_("com.sonmark.tts", "G2PModel") {}

G2PModel& G2PModel::shared() {
  static G2PModel instance;
  return instance;
}

std::shared_ptr<const G2PModel::Loaded> G2PModel::loadIfNeeded() {
  // Set only at the very end of a successful load, so after a failure the next call starts again
  // from the vocabulary file.
  if (loaded_) return loaded_;
  const std::filesystem::path folder = TtsModels::kokoroDirectory();
  const std::filesystem::path vocabularyFile = folder / std::string(ModelNames::G2P::vocabularyFile);
  if (!std::filesystem::exists(vocabularyFile)) {
    throw G2PModelError::vocabLoadFailed("g2p_vocab.json not found at " + vocabularyFile.string());
  }
  const nlohmann::json document = nlohmann::json::parse(readModelFile(vocabularyFile));
  const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
  if (!document.is_object()) throw invalid();
  const auto graphemes = document.find("grapheme_to_id");
  const auto phonemes = document.find("id_to_phoneme");
  if (graphemes == document.end() || !graphemes->is_object() || phonemes == document.end() || !phonemes->is_object()) {
    throw invalid();
  }
  auto graphemeToId = std::make_shared<std::unordered_map<std::string, std::int32_t>>();
  for (const auto& [key, value] : graphemes->items()) {
    const auto reading = readId(value);
    if (!reading.id) throw invalid();  // not an integer, or no int32 id
    // Keys that are not exactly one character are left out, though their values must still be
    // valid. Keys are normalised to NFC to match the lookup in phonemize; if two become equal, the
    // one read later wins.
    if (unicode::characterCount(key) == 1) (*graphemeToId)[unicode::nfc(key)] = *reading.id;
  }
  auto idToPhoneme = std::make_shared<std::unordered_map<std::int64_t, std::string>>();
  for (const auto& [key, value] : phonemes->items()) {
    if (!value.is_string()) throw invalid();
    // A key that is no decimal number is skipped, whereas a value that is no string rejects the
    // file.
    if (const auto id = decimalKey(key)) (*idToPhoneme)[*id] = value.get<std::string>();
  }
  // Starts from the current members, so an id absent from the file keeps the value it had.
  std::int32_t ids[3] = {bosTokenId_, eosTokenId_, unkTokenId_};
  const char* idKeys[3] = {"bos_token_id", "eos_token_id", "unk_token_id"};
  for (int i = 0; i < 3; ++i) {
    const auto found = document.find(idKeys[i]);
    if (found == document.end()) continue;
    const auto reading = readId(*found);
    // An integral id outside int32 rejects the file; a value that is not integral is ignored and
    // the fallback stays.
    if (reading.integral && !reading.id) throw invalid();
    if (reading.id) ids[i] = *reading.id;
  }
  // Stored only once the whole vocabulary has passed its checks, and before the models load, so
  // these members may be filled while loaded_ is still null.
  graphemeToId_ = graphemeToId;
  idToPhoneme_ = idToPhoneme;
  bosTokenId_ = ids[0];
  eosTokenId_ = ids[1];
  unkTokenId_ = ids[2];
  logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId->size()) + " graphemes, " +
               std::to_string(idToPhoneme->size()) + " phonemes)");

  std::tie(encoder_, decoder_) = g2p::loadModels(
      folder, ModelNames::G2P::encoderFile, ModelNames::G2P::decoderFile,
      [](std::string_view file, const std::filesystem::path& path) {
        throw G2PModelError::modelLoadFailed(std::string(file) + " not found at " + path.string());
      });
  logger_.info("Loaded G2P CoreML models");
  loaded_ = std::make_shared<const Loaded>(
      Loaded{graphemeToId_, idToPhoneme_, bosTokenId_, eosTokenId_, unkTokenId_, encoder_, decoder_});
  return loaded_;
}

void G2PModel::ensureModelsAvailable() {
  const std::lock_guard lock(mutex_);
  loadIfNeeded();
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
  std::shared_ptr<const Loaded> model;
  {
    // The lock covers loading alone. A second caller waits for a load in progress, but not for
    // another word's predictions.
    const std::lock_guard lock(mutex_);
    try {
      model = loadIfNeeded();
    } catch (...) {
      if (!g2p::runningInCI()) throw;
      logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
      return std::nullopt;
    }
  }

  // One id per character between the start and end ids: "cat" becomes five ids, with the unknown
  // id for a character the vocabulary lacks.
  std::vector<std::int32_t> inputIds{model->bosTokenId};
  for (const auto character : unicode::characters(word)) {
    const auto found = model->graphemeToId->find(unicode::nfc(character));
    inputIds.push_back(found == model->graphemeToId->end() ? model->unkTokenId : found->second);
  }
  inputIds.push_back(model->eosTokenId);

  const MLDictionaryFeatureProvider encoderInputs({{"input_ids", MLFeatureValue::multiArray(g2p::int32Row(inputIds))}});
  std::shared_ptr<MLMultiArray> hiddenStates;
  // A thrown exception leaves the pointer null, so a failed prediction and a null output end in
  // the same error below.
  try {
    const auto outputs = model->encoder->prediction(encoderInputs);
    hiddenStates = outputs->multiArray("encoder_hidden_states");
  } catch (const std::exception&) {
  }
  if (!hiddenStates) throw G2PModelError::encoderPredictionFailed();

  std::vector<std::int32_t> decoderIds{model->bosTokenId};
  // Each step passes the full prefix again, so the inputs grow by one id. Reaching the limit is no
  // error: what was decoded up to then is used.
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const auto n = static_cast<std::int64_t>(decoderIds.size());
    std::vector<std::int32_t> positions(decoderIds.size());
    // Positions count from 2, so three ids get 2, 3, 4.
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i + 2);
    auto mask = MLMultiArray::make({1, n, n}, MLMultiArrayDataType::float32);
    for (std::int64_t r = 0; r < n; ++r) {
      // Row r leaves itself and earlier columns at 0 and puts -10000 on later ones. For n = 2 the
      // rows are [0, -10000] and [0, 0].
      for (std::int64_t c = 0; c < n; ++c) mask->setFloat(static_cast<std::size_t>(r * n + c), c <= r ? 0.0f : -10000.0f);
    }
    const MLDictionaryFeatureProvider decoderInputs({
        {"decoder_input_ids", MLFeatureValue::multiArray(g2p::int32Row(decoderIds))},
        {"encoder_hidden_states", MLFeatureValue::multiArray(hiddenStates)},
        {"position_ids", MLFeatureValue::multiArray(g2p::int32Row(positions))},
        {"causal_mask", MLFeatureValue::multiArray(mask)},
    });
    std::shared_ptr<MLMultiArray> logits;
    try {
      const auto outputs = model->decoder->prediction(decoderInputs);
      logits = outputs->multiArray("logits");
    } catch (const std::exception&) {
    }
    if (!logits) throw G2PModelError::decoderPredictionFailed();
    // The prefix has n ids, so row n - 1 scores the id that follows it.
    const auto next = g2p::greatestLogit(*logits, n);
    if (!next) throw G2PModelError::decoderPredictionFailed();
    if (*next == model->eosTokenId) break;
    decoderIds.push_back(*next);
  }

  std::vector<std::string> phonemes;
  for (const std::int32_t id : decoderIds) {
    // Drops id 0 and the special ids, including the start id that seeded the list. An id with no
    // vocabulary entry is dropped silently too.
    if (id == 0 || id == model->bosTokenId || id == model->eosTokenId || id == model->unkTokenId) continue;
    if (const auto found = model->idToPhoneme->find(id); found != model->idToPhoneme->end()) {
      phonemes.push_back(found->second);
    }
  }
  if (phonemes.empty()) return std::nullopt;
  return phonemes;
}

}  // namespace sonmark
