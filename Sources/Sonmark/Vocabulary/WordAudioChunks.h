#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

struct TimedTranscriptWord {
  std::string text;
  double startTime;
  double endTime;
  float confidence;
  bool operator==(const TimedTranscriptWord&) const = default;
};

struct WordAudioChunk {
  TimedTranscriptWord word;
  std::int64_t wordIndex;
  std::int64_t occurrence;
  double extractionStartTime;
  double extractionEndTime;
  std::int64_t sampleStart;  // the cut is samples [sampleStart, sampleEnd)
  std::int64_t sampleEnd;
  std::vector<float> samples;
};

class WordAudioChunkExtractorError : public Error {
 public:
  enum class Case { invalidSampleRate, invalidOccurrence, invalidWordIndex, wordNotFound, missingTokenTimings };

  static WordAudioChunkExtractorError invalidSampleRate(double rate);
  static WordAudioChunkExtractorError invalidOccurrence(std::int64_t occurrence);
  static WordAudioChunkExtractorError invalidWordIndex(std::int64_t index);
  static WordAudioChunkExtractorError wordNotFound(std::string word, std::int64_t occurrence);
  static WordAudioChunkExtractorError missingTokenTimings();

  Case errorCase() const { return case_; }
  bool operator==(const WordAudioChunkExtractorError& other) const {
    return case_ == other.case_ && std::string_view(what()) == other.what();
  }

 private:
  WordAudioChunkExtractorError(Case errorCase, std::string description)
      : Error(std::move(description)), case_(errorCase) {}
  Case case_;
};

// Timed words from token timings, cutting one word's audio out of a recording, and which words
// substantially overlap a time span.
namespace WordAudioChunkExtractor {

std::vector<TimedTranscriptWord> words(const std::vector<TokenTiming>& tokenTimings);

// The `occurrence`-th word (from 1) equal to `word` without case and punctuation.
WordAudioChunk extract(std::string_view word, std::int64_t occurrence, const std::vector<TokenTiming>& tokenTimings,
                       std::span<const float> audioSamples, double sampleRate, double padding);
WordAudioChunk extract(std::int64_t wordAt, const std::vector<TokenTiming>& tokenTimings,
                       std::span<const float> audioSamples, double sampleRate, double padding);

// Indices, ascending, of the words that overlap [startTime, endTime) by more than
// `minimumOverlapRatio` of their own length.
std::vector<std::int64_t> substantiallyOverlappingWordIndices(const std::vector<TimedTranscriptWord>& words,
                                                              double startTime, double endTime,
                                                              double minimumOverlapRatio);

// Lower-cased letters, marks and digits only.
std::string normalizedWord(std::string_view word);

}  // namespace WordAudioChunkExtractor

// The same overlap answers from two binary searches over the words sorted by start time.
class WordAudioOverlapIndex {
 public:
  explicit WordAudioOverlapIndex(std::vector<TimedTranscriptWord> words);
  std::vector<std::int64_t> substantiallyOverlappingWordIndices(double startTime, double endTime,
                                                                double minimumOverlapRatio) const;

  const std::vector<TimedTranscriptWord>& words() const { return words_; }
  bool requiresLinearLookup() const { return requiresLinearLookup_; }

 private:
  std::vector<TimedTranscriptWord> words_;
  std::vector<std::int64_t> sortedIndices_;
  std::vector<double> maximumEnds_;
  bool requiresLinearLookup_ = false;
};

}  // namespace sonmark
