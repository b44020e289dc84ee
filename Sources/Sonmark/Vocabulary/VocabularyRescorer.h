#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Vocabulary/BKTree.h"
#include "Sonmark/Vocabulary/CtcKeywordSpotter.h"
#include "Sonmark/Vocabulary/CtcTokenizer.h"
#include "Sonmark/Vocabulary/CustomVocabulary.h"
#include "Sonmark/Vocabulary/LogProbMatrix.h"

namespace sonmark {

// Corrects a finished transcript towards the vocabulary: a run of one to four words becomes a
// term when the spelling is close enough and the CTC model, inside the words' time span, scores
// the term's tokens (plus a bonus) above the words' own. Immutable; use from any thread.
class VocabularyRescorer {
 public:
  struct Config {
    bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
    std::int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;

    static Config defaultConfig() { return {}; }
    // Longer terms get a larger bonus: base × (1 + 0.3 × log2(tokens / reference)).
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
  };

  struct RescoringResult {
    std::string originalWord;
    float originalScore;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace;
    std::string reason;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
  };

  struct WordTiming {
    std::string word;
    double startTime;
    double endTime;
    bool operator==(const WordTiming&) const = default;
  };

  struct NormalizedForm {
    std::string normalized;
    std::int64_t wordCount;
    bool operator==(const NormalizedForm&) const = default;
  };

  struct CTCMatchCandidate {
    std::string originalPhrase;
    std::string vocabTerm;
    std::vector<std::int64_t> vocabTokens;
    float similarity;
    std::int64_t spanLength;
    std::vector<std::int64_t> spanIndices;
    double spanStartTime;
    double spanEndTime;
  };

  struct CTCMatchResult {
    bool shouldReplace;
    float originalScore;
    float boostedVocabScore;
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity;
  };

  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity;
    std::int64_t spanLength;
  };

  // Loads the CTC tokenizer from `ctcModelDirectory` (the default CTC folder when absent);
  // throws its error.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                   Config config = Config::defaultConfig(),
                                   const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                     std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config);

  // Never fails; the text of an output without replacements is not meant to be shown.
  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                double marginSeconds, float minSimilarity) const;

  // Text helpers shared by both passes.
  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
  static std::string normalizeForSimilarity(std::string_view text);
  static float stringSimilarity(std::string_view a, std::string_view b);
  static bool differsOnlyByInflection(std::string_view original, std::string_view vocabulary);
  static bool containsExactNormalizedPhrase(std::string_view phrase, std::string_view text);
  static std::string preserveCapitalization(std::string_view original, std::string_view replacement);
  static const std::unordered_set<std::string>& stopwords();
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
  std::unordered_set<std::string> buildVocabularyNormalizedSet() const;

  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const LogProbMatrix& logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;
  // (shouldSkip, adjusted threshold)
  static std::pair<bool, float> checkStopwordRules(std::string_view normalizedWord, std::int64_t spanLength,
                                                   const std::vector<std::string>& spanWords,
                                                   std::string_view vocabTerm, float currentSimilarity);
  std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                        const std::vector<std::string>& adjacentNormalized,
                                                        float minSimilarity) const;

  AppLogger logger{"VocabularyRescorer"};
  CtcKeywordSpotter spotter;
  CustomVocabularyContext vocabulary;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer;
  bool debugMode = false;
  bool useBKTree = ContextBiasingConstants::useBkTree;
  std::optional<BKTree> bkTree;
  std::int64_t bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;
  Config config;

 private:
  struct Words {
    std::vector<WordTiming> timings;
    std::vector<std::string> modifiedWords;
    std::vector<std::string> normalizedWords;
    std::unordered_set<std::string> vocabularySet;
  };

  // What the CTC comparison of one pass needs.
  struct Evidence {
    const LogProbMatrix& logProbs;
    double frameDuration;
    float cbw;
    double marginSeconds;
  };

  // Compares words [first, first + span) with the term and keeps an accepted replacement.
  void considerSpan(const Words& words, std::string phrase, const CustomVocabularyTerm& term,
                    const std::vector<std::int64_t>& tokens, float similarity, std::size_t first, std::size_t span,
                    const Evidence& evidence, std::vector<PendingReplacement>& pending) const;
  // The similarity a span must reach before the stopword rules.
  static float spanThreshold(float minSimilarity, std::size_t span, std::string_view normalizedWord,
                             std::string_view termText);

  // The two passes: the accepted replacements, in the order they were accepted.
  std::vector<PendingReplacement> rescoreWithConstrainedCTCTermCentric(const Words& words, const Evidence& evidence,
                                                                       float minSimilarity) const;
  std::vector<PendingReplacement> rescoreWithConstrainedCTCWordCentric(const Words& words, const Evidence& evidence,
                                                                       float minSimilarity) const;
  static RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                            std::vector<std::string>& modifiedWords);
  Words prepareWords(const std::vector<TokenTiming>& tokenTimings) const;
};

bool isWordBoundary(std::string_view text);
std::string stripWordBoundaryPrefix(std::string_view text);

}  // namespace sonmark
