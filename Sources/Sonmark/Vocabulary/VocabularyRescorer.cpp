/*
 * Replaces transcript words with vocabulary terms when the spelling is close and the audio
 * evidence favours the term. Tokens are first joined into timed words, then one of two passes, by
 * term or by word, proposes spans, and each proposal is settled by comparing the CTC scores of the
 * term and of the original words over the same frames. The passes collect accepted proposals
 * without touching the words. A final step resolves overlaps and rebuilds the text. The word lists
 * are parallel, so an index means the same word in the timings, the original spellings and the
 * normalised spellings.
 */
#include "Sonmark/Vocabulary/VocabularyRescorer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Vocabulary/CtcDPAlgorithm.h"

namespace sonmark {

namespace {

constexpr std::string_view kBoundary = "\xE2\x96\x81";  // U+2581
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kInflectionSuffixes[] = {"s", "es", "d", "ed", "ing", "ly", "er", "est"};

// Runs of spaces produce no empty words. When no further space is found, the end is clamped to the
// text size, so the last word is taken and the loop stops. Other white space does not separate
// words here, which suits text already passed through normalizeForSimilarity.
std::vector<std::string> splitOnSpaces(std::string_view text) {
  std::vector<std::string> words;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t end = std::min(text.find(' ', position), text.size());
    if (end > position) words.emplace_back(text.substr(position, end - position));
    position = end + 1;
  }
  return words;
}

std::string joinWithSpaces(const std::vector<std::string>& words, std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t k = first; k < first + count; ++k) {
    if (k > first) out += ' ';
    out += words[k];
  }
  return out;
}

std::int64_t characterCount(std::string_view text) { return static_cast<std::int64_t>(unicode::characterCount(text)); }

// Formats without regard to the locale, so the decimal mark is a point. Infinite scores come out
// as "inf" or "-inf", and 64 characters hold the longest float: 39 digits, a sign and two
// decimals.
std::string twoDecimals(float value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                          std::chars_format::fixed, 2);
  return error == std::errc() ? std::string(buffer, end) : std::string("nan");
}

// A frame index from seconds, truncated towards zero; callers have checked the value is finite.
std::int64_t frameIndex(double seconds, double frameDuration) {
  // Clamping comes before the cast because converting a double outside the integer's range is
  // undefined. The bound also leaves ample room for the caller to add or subtract a margin without
  // overflow.
  return static_cast<std::int64_t>(std::clamp(seconds / frameDuration, -1.0e15, 1.0e15));
}

std::vector<std::int64_t> spanIndices(std::size_t first, std::size_t count) {
  std::vector<std::int64_t> indices;
  for (std::size_t k = first; k < first + count; ++k) indices.push_back(static_cast<std::int64_t>(k));
  return indices;
}

// The square root of the shorter length over the longer: 4 against 9 characters gives 0.67, equal
// lengths give 1. It lowers the score of glued words whose length is far from the term's.
float lengthFactor(std::string_view compound, std::string_view text) {
  const auto a = static_cast<float>(characterCount(compound));
  const auto b = static_cast<float>(characterCount(text));
  const float larger = std::max(a, b);
  return larger == 0.0f ? 1.0f : std::sqrt(std::min(a, b) / larger);
}

}  // namespace

bool isWordBoundary(std::string_view text) {
  return text.substr(0, kBoundary.size()) == kBoundary || text.substr(0, 1) == " ";
}

std::string stripWordBoundaryPrefix(std::string_view text) {
  if (!isWordBoundary(text)) return std::string(text);
  // Cuts one character by its own byte length, three bytes for U+2581 and one for a space. An
  // empty text has already returned above, so front() has something to read.
  return std::string(text.substr(unicode::characters(text).front().size()));
}

// Configuration

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
  // The boost grows by 0.3 of its base for each doubling of the token count over the reference.
  // With a base of 3.0 and a reference of 3 tokens, 6 tokens give 3.0 × 1.3 = 3.9. Terms at or
  // below the reference get the base unchanged.
  if (!useAdaptiveThresholds || tokenCount <= referenceTokenCount) return baseCbw;
  const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
  return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

// Creation

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config)
    : spotter(std::move(spotter)),
      vocabulary(std::move(vocabulary)),
      ctcTokenizer(std::move(ctcTokenizer)),
      config(config) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  const std::filesystem::path folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), CtcTokenizer::load(folder), config);
}

// Text helpers

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
  // A token with a boundary mark starts a new word and the tokens after it extend that word. "
  // hel", "lo", " there" become "hello", from the start of the first token to the end of the
  // second, and "there".
  std::vector<WordTiming> words;
  WordTiming current{"", 0.0, 0.0};
  auto emit = [&] {
    // A word that is blank after trimming is dropped, so a bare boundary token or an empty start
    // adds no entry.
    const std::string_view text = unicode::trimmingBlanks(current.word);
    if (!text.empty()) words.push_back({std::string(text), current.startTime, current.endTime});
  };
  for (const auto& token : tokenTimings) {
    // Skipped tokens leave the end time alone, so silence after a word does not stretch it.
    if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
    if (isWordBoundary(token.token)) {
      emit();
      current = {stripWordBoundaryPrefix(token.token), token.startTime, token.endTime};
    } else if (!current.word.empty()) {
      current.word += token.token;
      current.endTime = token.endTime;
    } else {
      // Reached when the first token has no boundary mark or when a bare mark came just before.
      // The word then takes its start from this token and not from the mark.
      current = {token.token, token.startTime, token.endTime};
    }
  }
  // The last word has no boundary after it to trigger its output.
  emit();
  return words;
}

// Lowercases, keeps letters, digits, apostrophes and hyphens, and turns runs of blanks into one
// space. Other characters vanish without leaving a gap: "Foo, Bar!" becomes "foo bar" and "A.B"
// becomes "ab". Text made of punctuation alone becomes empty, which callers have to check for.
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
  const std::string lowered = unicode::lowercased(text);
  std::string out;
  out.reserve(lowered.size());
  // Starting as if after a separator suppresses leading blanks. A trailing one can still be
  // written and is trimmed at the end.
  bool afterSeparator = true;
  unicode::allScalars(lowered, [&](char32_t c) {
    if (unicode::isAlphanumeric(c) || c == '\'' || c == '-') {
      unicode::appendUtf8(out, c);
      afterSeparator = false;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (!afterSeparator && !out.empty()) {
        out += ' ';
        afterSeparator = true;
      }
    }
    return true;
  });
  return std::string(unicode::trimmingBlanksAndLineBreaks(out));
}

// One minus the edit distance over the longer length, ignoring case: "kitten" and "sitting" differ
// by 3 edits in 7 characters, giving about 0.57. Two empty texts count as equal, which also avoids
// a division by zero.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  const auto first = unicode::normalizedCharacters(unicode::lowercased(a));
  const auto second = unicode::normalizedCharacters(unicode::lowercased(b));
  const std::size_t longest = std::max(first.size(), second.size());
  if (longest == 0) return 1.0f;
  const auto distance = StringUtils::levenshteinDistance(first, second);
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longest);
}

// Works in one direction, with the transcript word being the term plus a suffix. "sensors" against
// "sensor" is true, while "sensor" against "sensors" is false. Spelling changes are not followed,
// so "making" against "make" is false too.
bool VocabularyRescorer::differsOnlyByInflection(std::string_view original, std::string_view vocabulary) {
  const std::string word = normalizeForSimilarity(original);
  const std::string term = normalizeForSimilarity(vocabulary);
  if (word.find(' ') != std::string::npos || term.find(' ') != std::string::npos || word == term) return false;
  return std::any_of(std::begin(kInflectionSuffixes), std::end(kInflectionSuffixes),
                     [&](std::string_view suffix) { return word == term + std::string(suffix); });
}

// Compares whole words, so "new york" is found in "the new york office" but not in "the new
// yorker". Both texts should already be normalised, since the comparison is exact.
bool VocabularyRescorer::containsExactNormalizedPhrase(std::string_view phrase, std::string_view text) {
  const auto phraseWords = splitOnSpaces(phrase);
  const auto textWords = splitOnSpaces(text);
  if (phraseWords.empty() || phraseWords.size() > textWords.size()) return false;
  for (std::size_t start = 0; start + phraseWords.size() <= textWords.size(); ++start) {
    if (std::equal(phraseWords.begin(), phraseWords.end(), textWords.begin() + static_cast<std::ptrdiff_t>(start))) {
      return true;
    }
  }
  return false;
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
  if (original.empty() || replacement.empty()) return std::string(replacement);
  const auto originalFirst = unicode::characters(original).front();
  const auto replacementFirst = unicode::characters(replacement).front();
  // Raises the first letter when the original starts in upper case and the replacement in lower
  // case: "Paralel" with "parallel" gives "Parallel". In the other cases the vocabulary's own
  // spelling stands, so a capitalised term is not lowered.
  if (!unicode::isUppercaseCharacter(originalFirst) || !unicode::isLowercaseCharacter(replacementFirst)) {
    return std::string(replacement);
  }
  return unicode::uppercased(replacementFirst) + std::string(replacement.substr(replacementFirst.size()));
}

// Entries are lower case, so look them up with normalised words. The set is built once on first
// use, which the language makes safe across threads.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const std::unordered_set<std::string> words = {
      "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
      "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
      "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
      "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went",
      "come", "comes", "came", "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know",
      "knew", "think", "thought", "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them",
      "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who", "what", "which",
      "where", "when", "how", "why", "just", "also", "only", "even", "still", "now", "here", "there", "very",
      "well", "back", "way", "own", "new", "old", "good", "great", "first", "last"};
  return words;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  // The term's own text goes first, so its normalised spelling leads the forms whenever it is not
  // empty.
  std::vector<std::string> texts{term.text};
  for (const auto& other : vocabulary.terms) {
    // Entries with the same lowercased text pool their aliases. The term usually meets itself here
    // as well, and the repeats this causes are removed below.
    if (other.textLowercased == term.textLowercased && other.aliases) {
      texts.insert(texts.end(), other.aliases->begin(), other.aliases->end());
    }
  }
  if (term.aliases) texts.insert(texts.end(), term.aliases->begin(), term.aliases->end());
  std::vector<NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    std::string normalized = normalizeForSimilarity(text);
    // The first occurrence of a spelling wins. If nothing survives normalising, the result is
    // empty and the term-centric pass skips the term.
    if (normalized.empty() || !seen.insert(normalized).second) continue;
    const auto count = static_cast<std::int64_t>(splitOnSpaces(normalized).size());
    forms.push_back({std::move(normalized), count});
  }
  return forms;
}

// Holds the spellings of all entries, aliases included. The passes use it to leave alone words
// that already spell some other entry.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::unordered_set<std::string> set;
  auto add = [&](const std::string& text) {
    std::string normalized = normalizeForSimilarity(text);
    if (!normalized.empty()) set.insert(std::move(normalized));
  };
  for (const auto& term : vocabulary.terms) {
    add(term.text);
    if (term.aliases) {
      for (const auto& alias : *term.aliases) add(alias);
    }
  }
  return set;
}

// The constrained CTC comparison

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const LogProbMatrix& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  // A one-word inflected form of the term is kept before any scoring is done, so "sensors" is not
  // turned into "sensor" however strong the audio evidence is.
  if (candidate.spanLength == 1 && differsOnlyByInflection(candidate.originalPhrase, candidate.vocabTerm)) {
    return {false, 0.0f, 0.0f, candidate.vocabTerm, "Protected inflected transcript word"};
  }
  // Without a usable frame duration or span times there is no window to compare in.
  if (!(frameDuration > 0.0) || !std::isfinite(frameDuration) || !std::isfinite(marginSeconds) ||
      !std::isfinite(candidate.spanStartTime) || !std::isfinite(candidate.spanEndTime)) {
    return {false, kNegativeInfinity, kNegativeInfinity, candidate.vocabTerm, "Invalid frame timing"};
  }
  const auto frames = static_cast<std::int64_t>(logProbs.rows());
  const std::int64_t margin = frameIndex(marginSeconds, frameDuration);
  // The window is the span widened by the margin and cut to the available frames. With frames of
  // 0.125 s and a margin of 0.5 s, a span from 2.0 s to 3.0 s covers frames 16 to 24 and is
  // widened to 12 and 28.
  const std::int64_t windowStart = std::max<std::int64_t>(0, frameIndex(candidate.spanStartTime, frameDuration) - margin);
  const std::int64_t windowEnd = std::min(frames, frameIndex(candidate.spanEndTime, frameDuration) + margin);
  // The term and the original words are scored over the same window, since scores from different
  // windows would not be comparable.
  const float termScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, candidate.vocabTokens, windowStart, windowEnd).score;
  if (!ctcTokenizer) return {false, kNegativeInfinity, termScore, candidate.vocabTerm, "No tokenizer available"};
  const auto originalTokens = ctcTokenizer->encode(candidate.originalPhrase);
  // Without tokens for the original words there is nothing to compare with, so the transcript
  // stands. The term's plain score is still reported.
  if (originalTokens.empty()) {
    return {false, kNegativeInfinity, termScore, candidate.vocabTerm, "Empty tokens for original phrase"};
  }
  const float originalScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, originalTokens, windowStart, windowEnd).score;
  // The boost goes to the term alone and depends on its token count. A term at -6.0 with a boost
  // of 3.0 reaches -3.0 and beats an original at -4.0.
  const float boosted =
      termScore + config.adaptiveCbw(cbw, static_cast<std::int64_t>(candidate.vocabTokens.size()));
  const auto words = splitOnSpaces(candidate.originalPhrase);
  // Capitalisation follows the first word of the span, because the whole term is placed where that
  // word stood.
  const std::string firstWord = words.empty() ? candidate.originalPhrase : words.front();
  std::string reason = candidate.spanLength == 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)";
  reason += ": '" + candidate.vocabTerm + "'=" + twoDecimals(boosted) + " > '" + candidate.originalPhrase +
            "'=" + twoDecimals(originalScore);
  // The strict comparison keeps the transcript on a tie, including the case where both scores are
  // negative infinity.
  return {originalScore < boosted, originalScore, boosted, preserveCapitalization(firstWord, candidate.vocabTerm),
          std::move(reason)};
}

std::pair<bool, float> VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord, std::int64_t spanLength,
                                                              const std::vector<std::string>& spanWords,
                                                              std::string_view, float currentSimilarity) {
  // A single stopword is skipped outright. A longer span may contain stopwords but then has to
  // reach a higher similarity, and max ensures the requirement is not lowered for a caller that is
  // already stricter.
  const auto& words = stopwords();
  if (spanLength == 1) return {words.count(std::string(normalizedWord)) > 0, currentSimilarity};
  const bool hasStopword =
      std::any_of(spanWords.begin(), spanWords.end(), [&](const std::string& word) { return words.count(word) > 0; });
  return {false, hasStopword ? std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity)
                             : currentSimilarity};
}

// Passes

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const LogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
  Words words = prepareWords(tokenTimings);
  // Without words or frames the transcript goes back exactly as given. Past this point the text is
  // rebuilt from the timed words joined by single spaces, even if nothing is replaced.
  if (words.timings.empty() || logProbs.empty()) return {transcript, {}, false};
  const Evidence evidence{logProbs, frameDuration, cbw, marginSeconds};
  auto pending = useBKTree ? rescoreWithConstrainedCTCWordCentric(words, evidence, minSimilarity)
                           : rescoreWithConstrainedCTCTermCentric(words, evidence, minSimilarity);
  // The passes see the words unmodified. Replacements are written here, once all proposals are
  // known, so one replacement cannot influence the search for another.
  return finalizeReplacements(std::move(pending), words.modifiedWords);
}

VocabularyRescorer::Words VocabularyRescorer::prepareWords(const std::vector<TokenTiming>& tokenTimings) const {
  Words words;
  words.timings = buildWordTimings(tokenTimings);
  // Both lists grow by one for each word, which keeps them parallel to the timings. A word of
  // punctuation alone keeps its place with an empty normalised text.
  for (const auto& timing : words.timings) {
    words.modifiedWords.push_back(timing.word);
    words.normalizedWords.push_back(normalizeForSimilarity(timing.word));
  }
  words.vocabularySet = buildVocabularyNormalizedSet();
  return words;
}

void VocabularyRescorer::considerSpan(const Words& words, std::string phrase, const CustomVocabularyTerm& term,
                                      const std::vector<std::int64_t>& tokens, float similarity, std::size_t first,
                                      std::size_t span, const Evidence& evidence,
                                      std::vector<PendingReplacement>& pending) const {
  // The span must lie within the words, as the last index is read without a check. It runs from
  // the start of its first word to the end of its last, including any pauses between them.
  CTCMatchCandidate candidate{std::move(phrase), term.text, tokens, similarity, static_cast<std::int64_t>(span),
                              spanIndices(first, span), words.timings[first].startTime,
                              words.timings[first + span - 1].endTime};
  CTCMatchResult result =
      evaluateCTCMatch(candidate, evidence.logProbs, evidence.frameDuration, evidence.cbw, evidence.marginSeconds);
  // Losing comparisons are dropped here, so the later steps deal with replacements that have
  // already won on the audio. The candidate is moved just now because the evaluation above still
  // needed it.
  if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
}

float VocabularyRescorer::spanThreshold(float minSimilarity, std::size_t span, std::string_view normalizedWord,
                                        std::string_view termText) {
  float threshold = minSimilarity;
  // Spans of several words need at least 0.55: a minimum of 0.5 is raised to 0.55, and one of 0.7
  // stays as it is.
  if (span > 1 && minSimilarity <= 0.55f) threshold = 0.55f;
  if (span == 1) {
    // Measures how much of the term a single word could cover: "car" against "cardiology" is 3 /
    // 10 = 0.3. Below the limit the word needs the stricter short-word similarity, since a small
    // fragment is weak evidence for a long term.
    const float ratio = static_cast<float>(characterCount(normalizedWord)) / static_cast<float>(characterCount(termText));
    if (ratio < ContextBiasingConstants::lengthRatioThreshold) {
      threshold = std::max(threshold, ContextBiasingConstants::shortWordSimilarity);
    }
  }
  return threshold;
}

std::vector<VocabularyRescorer::PendingReplacement> VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const Words& words, const Evidence& evidence, float minSimilarity) const {
  const std::size_t wordCount = words.timings.size();
  std::vector<PendingReplacement> pending;
  auto compare = [&](std::string phrase, const CustomVocabularyTerm& term, const std::vector<std::int64_t>& tokens,
                     float similarity, std::size_t first, std::size_t span) {
    considerSpan(words, std::move(phrase), term, tokens, similarity, first, span, evidence, pending);
  };

  for (const auto& term : vocabulary.terms) {
    if (characterCount(term.text) < vocabulary.minTermLength) continue;
    // The term's CTC tokens take precedence over its general ones. Without either there is nothing
    // to score against the audio, so the term is skipped.
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) continue;
    const auto forms = buildNormalizedForms(term);
    if (forms.empty()) continue;
    const std::string normalizedTerm = normalizeForSimilarity(term.text);
    std::unordered_set<std::string> formSet;
    std::vector<NormalizedForm> multiWord, oneWord;
    for (const auto& form : forms) {
      formSet.insert(form.normalized);
      (form.wordCount > 1 ? multiWord : oneWord).push_back(form);
    }
    // True for text that spells another entry and is not a form of this term. Such words are
    // already correct vocabulary and must not be pulled over to a similar term.
    const auto isOtherTerm = [&](const std::string& text) {
      return words.vocabularySet.count(text) > 0 && formSet.count(text) == 0;
    };

    if (!multiWord.empty()) {
      std::int64_t smallest = multiWord.front().wordCount, largest = multiWord.front().wordCount;
      for (const auto& form : multiWord) {
        smallest = std::min(smallest, form.wordCount);
        largest = std::max(largest, form.wordCount);
      }
      const std::int64_t minSpan = std::max<std::int64_t>(smallest, 2);
      // One word more than the longest form, up to four, catches a term whose word was split.
      // "data base server" against "database server" is one edit in 16 characters, about 0.94.
      const std::int64_t maxSpan = std::min<std::int64_t>(largest + 1, 4);
      if (minSpan > maxSpan) continue;
      for (std::int64_t span = minSpan; span <= maxSpan && span <= static_cast<std::int64_t>(wordCount); ++span) {
        const auto length = static_cast<std::size_t>(span);
        for (std::size_t start = 0; start + length <= wordCount; ++start) {
          std::string phrase = joinWithSpaces(words.modifiedWords, start, length);
          const std::string normalized = normalizeForSimilarity(phrase);
          if (normalized.empty()) continue;
          // A span that holds a complete shorter form plus extra words would swallow those words.
          // For the form "new york", the span "new york office" is skipped and "new york" is
          // judged by itself.
          const bool shorterFormInside = std::any_of(multiWord.begin(), multiWord.end(), [&](const NormalizedForm& form) {
            return form.wordCount < span && containsExactNormalizedPhrase(form.normalized, normalized);
          });
          if (shorterFormInside) continue;
          float similarity = 0.0f;
          for (const auto& form : multiWord) similarity = std::max(similarity, stringSimilarity(normalized, form.normalized));
          // The term's exact spelling needs no change. An alias of this term passes on
          // purposefully different grounds: it is in the form set, so it can still be replaced by
          // the term's main text.
          if (normalized == normalizedTerm || isOtherTerm(normalized)) continue;
          if (similarity < std::max(minSimilarity, 0.55f)) continue;
          compare(std::move(phrase), term, *tokens, similarity, start, length);
        }
      }
    }

    if (oneWord.empty()) continue;
    const std::int64_t termLength = characterCount(term.text);
    // Scores a text against the one-word forms alone, because the multi-word forms were handled
    // above with their spaces kept.
    auto bestOneWord = [&](const std::string& text) {
      float best = 0.0f;
      for (const auto& form : oneWord) best = std::max(best, stringSimilarity(text, form.normalized));
      return best;
    };
    for (std::size_t i = 0; i < wordCount; ++i) {
      const std::string& w = words.normalizedWords[i];
      if (w.empty() || w == normalizedTerm || isOtherTerm(w)) continue;
      float best = bestOneWord(w);
      std::size_t span = 1;
      const std::string* next1 = i + 1 < wordCount ? &words.normalizedWords[i + 1] : nullptr;
      const std::string* next2 = i + 2 < wordCount ? &words.normalizedWords[i + 2] : nullptr;
      if (next1 != nullptr && !next1->empty()) {
        // A following word that matches the term at 0.9 or more by itself is not absorbed into a
        // compound here, as it gets its own turn in this loop.
        const bool next1Alone = bestOneWord(*next1) >= 0.9f;
        if (termLength >= 4 && !next1Alone) {
          // Words are glued without a space to undo a wrong split. For "microphone", "micro" alone
          // scores 0.5, while "micro" and "phone" together score 1.0 and set the span to 2.
          const std::string compound = w + *next1;
          for (const auto& form : oneWord) {
            const float s = stringSimilarity(compound, form.normalized);
            // The strict comparison keeps the shorter span when a longer one is no better.
            if (s > best) best = s, span = 2;
          }
        }
        // Joining three words requires a term of at least 8 characters and two neighbours that do
        // not already match by themselves.
        if (next2 != nullptr && !next2->empty() && termLength >= 8 && !next1Alone && bestOneWord(*next2) < 0.9f) {
          const std::string compound = w + *next1 + *next2;
          for (const auto& form : oneWord) {
            const float s = stringSimilarity(compound, form.normalized);
            if (s > best) best = s, span = 3;
          }
        }
      }
      // The threshold depends on the span, so it can be set only after the best span is chosen.
      const float threshold = spanThreshold(minSimilarity, span, w, term.text);
      const std::vector<std::string> spanWords(words.normalizedWords.begin() + static_cast<std::ptrdiff_t>(i),
                                               words.normalizedWords.begin() + static_cast<std::ptrdiff_t>(i + span));
      const auto [skip, adjusted] = checkStopwordRules(w, static_cast<std::int64_t>(span), spanWords, term.text, threshold);
      // A stopword is given up here just when it stands alone, so one that starts a compound can
      // still be replaced together with its neighbours.
      if (skip || best < adjusted) continue;
      std::string phrase = span == 1 ? words.timings[i].word : joinWithSpaces(words.modifiedWords, i, span);
      compare(std::move(phrase), term, *tokens, best, i, span);
    }
  }
  return pending;
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
  // Gathers terms close to the word alone, to the word glued to its next one or two neighbours,
  // and to the spaced phrase of up to four words. The same term can appear several times with
  // different spans, and the caller judges each one.
  std::vector<CandidateMatch> matches;
  if (normalizedWord.empty()) return matches;
  const std::string& w = normalizedWord;
  const bool hasFirst = !adjacentNormalized.empty() && !adjacentNormalized[0].empty();
  // The second neighbour counts only if the first is usable, because a span cannot skip a word.
  const bool hasTwo = adjacentNormalized.size() >= 2 && hasFirst && !adjacentNormalized[1].empty();
  const std::size_t phraseLimit = std::min<std::size_t>(adjacentNormalized.size() + 1, 4);
  auto phraseOf = [&](std::size_t n) {
    std::string phrase = w;
    for (std::size_t k = 0; k + 1 < n; ++k) phrase += " " + adjacentNormalized[k];
    return phrase;
  };

  // Falls back to comparing with each term's text when the tree is switched off or was not built.
  if (!useBKTree || !bkTree) {
    for (const auto& term : vocabulary.terms) {
      const std::string t = normalizeForSimilarity(term.text);
      if (t.empty()) continue;
      // One-word terms are compared with glued words and terms of several words with spaced
      // phrases.
      if (splitOnSpaces(t).size() == 1) {
        if (const float s = stringSimilarity(w, t); s >= minSimilarity) matches.push_back({term, s, 1});
        if (hasFirst) {
          const std::string c = w + adjacentNormalized[0];
          // "database" against "databases" scores 0.89, and the length factor of 0.94 brings it
          // down to about 0.84.
          if (const float s = stringSimilarity(c, t) * lengthFactor(c, t); s >= minSimilarity) {
            matches.push_back({term, s, 2});
          }
        }
        if (hasTwo) {
          const std::string c = w + adjacentNormalized[0] + adjacentNormalized[1];
          // Three very short words glued together resemble too many things by chance, so the
          // compound needs at least six characters.
          if (characterCount(c) >= 6) {
            if (const float s = stringSimilarity(c, t) * lengthFactor(c, t); s >= minSimilarity) {
              matches.push_back({term, s, 3});
            }
          }
        }
      } else if (!adjacentNormalized.empty()) {
        for (std::size_t n = 2; n <= phraseLimit; ++n) {
          if (const float s = stringSimilarity(phraseOf(n), t); s >= minSimilarity) {
            matches.push_back({term, s, static_cast<std::int64_t>(n)});
          }
        }
      }
    }
  } else {
    const float reach = 1.0f - minSimilarity;
    // Turns the similarity floor into a number of edits, cut to a whole number and capped. At a
    // floor of 0.75, 10 characters allow 2 edits. Raising short texts to three characters gives a
    // one-character word at a floor of 0.5 one edit instead of none.
    const auto radius = [&](std::string_view text, bool raise, std::int64_t limit) {
      const std::int64_t count = raise ? std::max<std::int64_t>(characterCount(text), 3) : characterCount(text);
      return std::min(limit, static_cast<std::int64_t>(reach * static_cast<float>(count)));
    };
    for (const auto& result : bkTree->search(w, radius(w, true, bkTreeMaxDistance))) {
      // The tree search just narrows the field. The similarity is computed afresh and decides.
      if (const float s = stringSimilarity(w, result.normalizedText); s >= minSimilarity) {
        matches.push_back({result.term, s, 1});
      }
    }
    if (!adjacentNormalized.empty()) {
      if (hasFirst) {
        const std::string c = w + adjacentNormalized[0];
        for (const auto& result : bkTree->search(c, radius(c, true, bkTreeMaxDistance))) {
          const float s = stringSimilarity(c, result.normalizedText) * lengthFactor(c, result.normalizedText);
          if (s >= minSimilarity) matches.push_back({result.term, s, 2});
        }
      }
      if (hasTwo) {
        const std::string c = w + adjacentNormalized[0] + adjacentNormalized[1];
        if (characterCount(c) >= 6) {
          for (const auto& result : bkTree->search(c, radius(c, false, bkTreeMaxDistance))) {
            const float s = stringSimilarity(c, result.normalizedText) * lengthFactor(c, result.normalizedText);
            if (s >= minSimilarity) matches.push_back({result.term, s, 3});
          }
        }
      }
      for (std::size_t n = 2; n <= phraseLimit; ++n) {
        const std::string phrase = phraseOf(n);
        // Phrases may differ by one edit more than single words or compounds.
        for (const auto& result : bkTree->search(phrase, radius(phrase, true, bkTreeMaxDistance + 1))) {
          if (const float s = stringSimilarity(phrase, result.normalizedText); s >= minSimilarity) {
            matches.push_back({result.term, s, static_cast<std::int64_t>(n)});
          }
        }
      }
    }
  }
  // The closest spelling comes first, and on a tie the longer span. This order carries through to
  // the list of proposals, where it settles cases the final sort regards as equal.
  std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return matches;
}

std::vector<VocabularyRescorer::PendingReplacement> VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const Words& words, const Evidence& evidence, float minSimilarity) const {
  const std::size_t wordCount = words.timings.size();
  std::vector<PendingReplacement> pending;
  for (std::size_t i = 0; i < wordCount; ++i) {
    const std::string& w = words.normalizedWords[i];
    if (w.empty()) continue;
    std::vector<std::string> adjacent;
    // Takes up to three following words and stops at the first with empty normalised text, so
    // entry k is the word at i + 1 + k and no span reaches across a gap.
    for (std::size_t k = i + 1; k <= i + 3 && k < wordCount && !words.normalizedWords[k].empty(); ++k) {
      adjacent.push_back(words.normalizedWords[k]);
    }
    for (const auto& match : findCandidateTermsForWord(w, adjacent, minSimilarity)) {
      const CustomVocabularyTerm& term = match.term;
      if (characterCount(term.text) < vocabulary.minTermLength) continue;
      const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
      if (!tokens || tokens->empty()) continue;
      const auto span = static_cast<std::size_t>(match.spanLength);
      // Keeps the slices below within the word list.
      if (i + span > wordCount) continue;
      const std::vector<std::string> spanWords(words.normalizedWords.begin() + static_cast<std::ptrdiff_t>(i),
                                               words.normalizedWords.begin() + static_cast<std::ptrdiff_t>(i + span));
      const std::string phrase = span == 1 ? words.timings[i].word : joinWithSpaces(words.modifiedWords, i, span);
      const std::string normalizedSpan = span == 1 ? w : joinWithSpaces(spanWords, 0, span);
      if (normalizedSpan == normalizeForSimilarity(term.text)) continue;
      // A span that already spells a vocabulary entry is left alone unless that spelling is a form
      // of this term, in which case it may be replaced by the term's main text.
      if (words.vocabularySet.count(normalizedSpan) > 0) {
        const auto forms = buildNormalizedForms(term);
        const bool ownForm = std::any_of(forms.begin(), forms.end(),
                                         [&](const NormalizedForm& form) { return form.normalized == normalizedSpan; });
        if (!ownForm) continue;
      }
      const float threshold = spanThreshold(minSimilarity, span, w, term.text);
      const auto [skip, adjusted] = checkStopwordRules(w, match.spanLength, spanWords, term.text, threshold);
      if (skip || match.similarity < adjusted) continue;
      // Several terms can be accepted for the same words. finalizeReplacements settles which one
      // is used.
      considerSpan(words, phrase, term, *tokens, match.similarity, i, span, evidence, pending);
    }
  }
  return pending;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pendingReplacements, std::vector<std::string>& modifiedWords) {
  // Shorter spans first, then the closer spelling; equals keep the order they were accepted.
  std::stable_sort(pendingReplacements.begin(), pendingReplacements.end(),
                   [](const PendingReplacement& a, const PendingReplacement& b) {
                     if (a.candidate.spanLength != b.candidate.spanLength) {
                       return a.candidate.spanLength < b.candidate.spanLength;
                     }
                     return a.similarity > b.similarity;
                   });
  std::unordered_set<std::int64_t> replacedIndices;
  std::vector<RescoringResult> replacements;
  for (const auto& entry : pendingReplacements) {
    const auto& indices = entry.candidate.spanIndices;
    // Each word is replaced at most once. If a one-word replacement at index 3 has been applied, a
    // proposal for words 3 and 4 is dropped, even with a higher similarity, because shorter spans
    // come first.
    if (std::any_of(indices.begin(), indices.end(), [&](std::int64_t index) { return replacedIndices.count(index); })) {
      continue;
    }
    for (std::size_t k = 0; k < indices.size(); ++k) {
      // The term goes into the first slot and the other slots are emptied, not erased, so the
      // indices held by later proposals still point to the right words.
      modifiedWords[static_cast<std::size_t>(indices[k])] = k == 0 ? entry.result.replacement : std::string();
      replacedIndices.insert(indices[k]);
    }
    replacements.push_back({entry.candidate.originalPhrase, entry.result.originalScore, entry.result.replacement,
                            entry.result.boostedVocabScore, true, entry.result.reason});
  }
  std::string text;
  for (const auto& word : modifiedWords) {
    // Slots emptied by longer spans are passed over, so they leave no double spaces.
    if (word.empty()) continue;
    if (!text.empty()) text += ' ';
    text += word;
  }
  // Read before the list is moved into the result, after which its contents can no longer be
  // relied on.
  const bool modified = !replacements.empty();
  return {std::move(text), std::move(replacements), modified};
}

}  // namespace sonmark
