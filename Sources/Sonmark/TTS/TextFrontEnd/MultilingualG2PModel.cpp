/*
 * Converts a word of a chosen language to phoneme characters, working on UTF-8 bytes instead of a
 * vocabulary file. A language tag is put before the word, each byte becomes an id, and the encoder
 * runs once over the result. The decoder then extends its own output greedily, and the ids are
 * turned back into bytes, checked as UTF-8 and split into characters. Models load on first use
 * under a lock; decoding runs outside it. The language type supplies the tag and can be found from
 * a code or a voice id.
 */
#include "Sonmark/TTS/TextFrontEnd/MultilingualG2PModel.h"

#include <tuple>

#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/TTS/TextFrontEnd/G2PDecoding.h"
#include "Sonmark/TTS/TtsModels.h"

namespace sonmark {

namespace {

struct LanguageInfo {
  const char* code;
  std::array<const char*, 2> voicePrefixes;
};

// Indexed by the language's enum value, so the rows must keep the order of the enumerators. A new
// language needs an entry here and in allCases, and the array sizes raised.
constexpr std::array<LanguageInfo, 9> languages{{{"eng-us", {"af", "am"}},
                                                 {"eng-uk", {"bf", "bm"}},
                                                 {"spa", {"ef", "em"}},
                                                 {"fra", {"ff", "fm"}},
                                                 {"hin", {"hf", "hm"}},
                                                 {"ita", {"if", "im"}},
                                                 {"jpn", {"jf", "jm"}},
                                                 {"por-bz", {"pf", "pm"}},
                                                 {"cmn", {"zf", "zm"}}}};

}  // namespace

const std::array<MultilingualG2PLanguage, 9>& MultilingualG2PLanguage::allCases() {
  // Static storage keeps the returned reference valid after the call.
  static constexpr std::array<MultilingualG2PLanguage, 9> cases{americanEnglish, britishEnglish, spanish,
                                                               french,          hindi,          italian,
                                                               japanese,        brazilianPortuguese, mandarinChinese};
  return cases;
}

std::string MultilingualG2PLanguage::rawValue() const { return languages[value_].code; }

// Spanish gives "<spa>: ", including the trailing space.
std::string MultilingualG2PLanguage::prefix() const {
  std::string text = "<";
  text.append(languages[value_].code).append(">: ");
  return text;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view rawValue) {
  for (const auto language : allCases()) {
    if (language.rawValue() == rawValue) return language;
  }
  return std::nullopt;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
  // Splits by character, not by byte, so a multi-byte character at the front is not cut in half.
  // An id of fewer than two characters matches no language.
  const auto characters = unicode::characters(voice);
  if (characters.size() < 2) return std::nullopt;
  const std::string firstTwo = std::string(characters[0]) + std::string(characters[1]);
  for (const auto language : allCases()) {
    for (const char* prefix : languages[language].voicePrefixes) {
      if (firstTwo == prefix) return language;
    }
  }
  return std::nullopt;
}

struct MultilingualG2PModel::Loaded {
  std::shared_ptr<MLModel> encoder;
  std::shared_ptr<MLModel> decoder;
};

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.sonmark.tts", "MultilingualG2PModel") {}

MultilingualG2PModel& MultilingualG2PModel::shared() {
  static MultilingualG2PModel instance;
  return instance;
}

std::shared_ptr<const MultilingualG2PModel::Loaded> MultilingualG2PModel::loadIfNeeded() {
  // Set only after both models have loaded, so a failed load is tried again on the next call.
  if (loaded_) return loaded_;
  const std::filesystem::path folder = TtsModels::kokoroDirectory();
  std::tie(encoder_, decoder_) = g2p::loadModels(
      folder, ModelNames::MultilingualG2P::encoderFile, ModelNames::MultilingualG2P::decoderFile,
      [](std::string_view file, const std::filesystem::path& path) {
        throw MultilingualG2PError::modelLoadFailed(std::string(file) + " not found at " + path.string());
      });
  logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
  loaded_ = std::make_shared<const Loaded>(Loaded{encoder_, decoder_});
  return loaded_;
}

void MultilingualG2PModel::ensureModelsAvailable() {
  const std::lock_guard lock(mutex_);
  loadIfNeeded();
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                       MultilingualG2PLanguage language) {
  std::shared_ptr<const Loaded> model;
  {
    // Held for loading only; the shared handle keeps the models alive while decoding runs without
    // the lock.
    const std::lock_guard lock(mutex_);
    try {
      model = loadIfNeeded();
    } catch (...) {
      if (!g2p::runningInCI()) throw;
      logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
      return std::nullopt;
    }
  }

  const std::string prompt = language.prefix() + std::string(word);
  std::vector<std::int32_t> inputIds;
  inputIds.reserve(prompt.size());
  // The cast to an unsigned byte comes first because char may be signed: 0xC3 must become 195 + 3
  // = 198, not -58. The letter "a" becomes 100.
  for (const char byte : prompt) inputIds.push_back(static_cast<std::uint8_t>(byte) + byteOffset);
  // All ones, since the input has no padding. Every decoder step receives the same mask, which
  // must stay as long as the encoder input.
  const auto attentionMask = g2p::int32Row(std::vector<std::int32_t>(inputIds.size(), 1));
  const MLDictionaryFeatureProvider encoderInputs({{"input_ids", MLFeatureValue::multiArray(g2p::int32Row(inputIds))},
                                                   {"attention_mask", MLFeatureValue::multiArray(attentionMask)}});
  std::shared_ptr<MLMultiArray> hiddenStates;
  try {
    hiddenStates = model->encoder->prediction(encoderInputs)->multiArray("last_hidden_state");
  } catch (const std::exception&) {
  }
  if (!hiddenStates) throw MultilingualG2PError::encoderPredictionFailed();

  // The pad id serves as the decoder's start token; the byte loop below skips it by beginning at
  // index 1.
  std::vector<std::int32_t> decoderIds{padTokenId};
  // Reaching the limit ends decoding without an error. If that cuts a multi-byte character short,
  // the UTF-8 check below turns the result into nothing.
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const auto n = static_cast<std::int64_t>(decoderIds.size());
    const MLDictionaryFeatureProvider decoderInputs({
        {"decoder_input_ids", MLFeatureValue::multiArray(g2p::int32Row(decoderIds))},
        {"encoder_hidden_states", MLFeatureValue::multiArray(hiddenStates)},
        {"encoder_attention_mask", MLFeatureValue::multiArray(attentionMask)},
    });
    std::shared_ptr<MLMultiArray> logits;
    try {
      logits = model->decoder->prediction(decoderInputs)->multiArray("logits");
    } catch (const std::exception&) {
    }
    if (!logits) throw MultilingualG2PError::decoderPredictionFailed();
    const auto next = g2p::greatestLogit(*logits, n);
    if (!next) throw MultilingualG2PError::decoderPredictionFailed();
    if (*next == eosTokenId) break;
    decoderIds.push_back(*next);
  }

  std::string bytes;
  for (std::size_t i = 1; i < decoderIds.size(); ++i) {
    const std::int32_t id = decoderIds[i];
    // Reverses the input offset: ids 3 to 258 give bytes 0 to 255, so 100 is "a" again. Ids
    // outside that range are dropped.
    if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
  }
  if (bytes.empty() || !unicode::isValidUtf8(bytes)) return std::nullopt;
  std::vector<std::string> characters;
  for (const auto character : unicode::characters(bytes)) {
    // Blank characters are left out. Output made of blanks alone therefore returns an empty list,
    // not nothing, and callers have to expect both.
    if (!unicode::trimmingBlanks(character).empty()) characters.emplace_back(character);
  }
  return characters;
}

}  // namespace sonmark
