#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

class MLModel;

// The languages of the multilingual model; the raw value is the model's prompt code.
class MultilingualG2PLanguage {
 public:
  enum Value {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese
  };
  constexpr MultilingualG2PLanguage(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  static const std::array<MultilingualG2PLanguage, 9>& allCases();
  static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view rawValue);
  // By the voice id's first two characters ("ef_dora" is Spanish); case matters.
  static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

  std::string rawValue() const;
  std::string charsiuCode() const { return rawValue(); }
  // "<code>: ", put before every word.
  std::string prefix() const;

 private:
  Value value_;
};

class MultilingualG2PError : public Error {
 public:
  enum class Case { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

  static MultilingualG2PError modelLoadFailed(const std::string& detail) {
    return MultilingualG2PError(Case::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + detail);
  }
  static MultilingualG2PError encoderPredictionFailed() {
    return MultilingualG2PError(Case::encoderPredictionFailed, "Multilingual G2P encoder prediction failed.");
  }
  static MultilingualG2PError decoderPredictionFailed() {
    return MultilingualG2PError(Case::decoderPredictionFailed, "Multilingual G2P decoder prediction failed.");
  }
  Case errorCase() const { return case_; }

 private:
  MultilingualG2PError(Case errorCase, const std::string& description) : Error(description), case_(errorCase) {}
  Case case_;
};

// A word of one language to phoneme characters with a byte-level encoder–decoder model, read
// lazily from the Kokoro folder of the synthesis cache. One instance per process.
class MultilingualG2PModel {
 public:
  static constexpr std::int32_t padTokenId = 0;
  static constexpr std::int32_t eosTokenId = 1;
  static constexpr std::int32_t byteOffset = 3;
  static constexpr int maxDecodeSteps = 128;

  static MultilingualG2PModel& shared();

  // One character per element; nothing when the output is no UTF-8 or empty. A load failure is
  // thrown, or, with "CI" in the environment, logged and answered with nothing.
  std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);
  void ensureModelsAvailable();

 private:
  struct Loaded;
  // Tests make fresh instances, since the shared one keeps what it loaded for good.
  friend struct MultilingualG2PModelTestAccess;

  MultilingualG2PModel();
  std::shared_ptr<const Loaded> loadIfNeeded();

  std::mutex mutex_;
  AppLogger logger_;
  std::shared_ptr<MLModel> encoder_;
  std::shared_ptr<MLModel> decoder_;
  std::shared_ptr<const Loaded> loaded_;
};

}  // namespace sonmark
