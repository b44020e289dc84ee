#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Vocabulary/ContextBiasingConstants.h"
#include "Sonmark/Vocabulary/CtcModels.h"
#include "Sonmark/Vocabulary/CustomVocabulary.h"
#include "Sonmark/Vocabulary/LogProbMatrix.h"

namespace sonmark {

class MLMultiArray;

// Turns 16 kHz mono audio into per-frame CTC log-probabilities with the CTC model pair, and
// spots vocabulary terms in them. Holds no state between calls; copies share the models.
class CtcKeywordSpotter {
 public:
  struct LogProbabilitiesResult {
    LogProbMatrix logProbs;
    double frameDuration = 0.0;  // seconds per row
    std::int64_t totalFrames = 0;
  };

  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score;
    std::int64_t totalFrames;
    std::int64_t startFrame;
    std::int64_t endFrame;
    double startTime;
    double endTime;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    LogProbMatrix logProbs;
    double frameDuration = 0.0;
    std::int64_t totalFrames = 0;
  };

  CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

  std::int64_t blankId() const { return blankId_; }
  const CtcModels& models() const { return models_; }

  // Audio of any length: padded into one 15 s window, or cut into windows overlapping by 2 s
  // whose shared frames are averaged. Throws ASRError or the model runtime's error.
  LogProbabilitiesResult computeLogProbabilities(std::span<const float> audioSamples) const;

  // Every term of the vocabulary with token ids, spotted against `minScore` (relaxed by one per
  // token beyond three) or, without one, -15.
  SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;

  // The head output as log-probabilities: log-softmax per frame at the spotter's temperature,
  // the blank lowered by its bias. [1, T, V] or [1, V, 1, T], any strides.
  LogProbMatrix makeLogProbs(const MLMultiArray& output, float temperature, float blankBias) const;

  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t maxModelSamples = 240000;
  static constexpr std::int64_t chunkOverlapSamples = 32000;

 private:
  struct CtcLogProbResult {
    LogProbMatrix logProbs;
    double frameDuration = 0.0;
    std::int64_t totalFrames = 0;
    std::int64_t audioSamplesUsed = 0;
  };

  CtcLogProbResult compute(std::span<const float> audioSamples) const;
  CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
  CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
  static LogProbMatrix trimLogProbs(LogProbMatrix logProbs, std::int64_t audioSampleCount);

  AppLogger logger_{"CtcKeywordSpotter"};
  CtcModels models_;
  std::int64_t blankId_;
  bool debugMode_ = false;
  float temperature_ = ContextBiasingConstants::ctcTemperature;
  float blankBias_ = ContextBiasingConstants::blankBias;
};

}  // namespace sonmark
