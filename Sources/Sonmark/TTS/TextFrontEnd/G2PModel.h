#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

class MLModel;

// English word to phonemes with a small encoder–decoder model and its vocabulary, read lazily
// from the Kokoro folder of the synthesis cache. One instance per process.
class G2PModel {
 public:
  class G2PModelError : public Error {
   public:
    enum class Case { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    static G2PModelError vocabLoadFailed(const std::string& detail) {
      return G2PModelError(Case::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + detail);
    }
    static G2PModelError modelLoadFailed(const std::string& detail) {
      return G2PModelError(Case::modelLoadFailed, "Failed to load G2P CoreML model: " + detail);
    }
    static G2PModelError encoderPredictionFailed() {
      return G2PModelError(Case::encoderPredictionFailed, "G2P encoder prediction failed.");
    }
    static G2PModelError decoderPredictionFailed() {
      return G2PModelError(Case::decoderPredictionFailed, "G2P decoder prediction failed.");
    }
    Case errorCase() const { return case_; }

   private:
    G2PModelError(Case errorCase, const std::string& description) : Error(description), case_(errorCase) {}
    Case case_;
  };

  static constexpr int maxDecodeSteps = 64;

  static G2PModel& shared();

  // Nothing when the model decodes no phoneme. A load failure is thrown, or, with "CI" in the
  // environment, logged and answered with nothing.
  std::optional<std::vector<std::string>> phonemize(std::string_view word);
  // Loads everything or throws, whatever the environment.
  void ensureModelsAvailable();

 private:
  struct Loaded;
  // Tests make fresh instances, since the shared one keeps what it loaded for good.
  friend struct G2PModelTestAccess;

  G2PModel();
  // Under the lock; the complete handles it returns never change afterwards.
  std::shared_ptr<const Loaded> loadIfNeeded();

  std::mutex mutex_;
  AppLogger logger_;
  // What a load stored so far; a failed load keeps what it had stored.
  std::shared_ptr<const std::unordered_map<std::string, std::int32_t>> graphemeToId_;
  std::shared_ptr<const std::unordered_map<std::int64_t, std::string>> idToPhoneme_;
  std::int32_t bosTokenId_ = 1;
  std::int32_t eosTokenId_ = 2;
  std::int32_t unkTokenId_ = 3;
  std::shared_ptr<MLModel> encoder_;
  std::shared_ptr<MLModel> decoder_;
  std::shared_ptr<const Loaded> loaded_;
};

}  // namespace sonmark
