/*
 * Groups token timings into words, then copies out the stretch of audio that belongs to one of
 * them, or reports which words a time window covers. Both extraction calls check their arguments,
 * rebuild the word list from the tokens and hand the chosen word to the same cutting helper, which
 * turns padded seconds into a clamped sample range. The overlap search exists as a linear scan and
 * as a prebuilt index; both use the same overlap fraction and threshold and return ascending word
 * positions.
 */
#include "Sonmark/Vocabulary/WordAudioChunks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Sonmark/ASR/Tokenizer.h"
#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark {

namespace {

// The shortest text that reads back as the same double, with ".0" on integral values.
std::string shortestDecimal(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text = error == std::errc() ? std::string(buffer, end) : std::string("nan");
  // Text with an exponent stays as it is, and so do infinities and NaN, so 16000 reads "16000.0"
  // while infinity does not become "inf.0".
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

bool isWhitespaceOrNewline(char32_t c) { return unicode::isBlankOrLineBreak(c); }

// The share of the word's own length that the window covers, not the share of the window: a word
// at 1.0 to 2.0 against a window of 1.5 to 3.0 gives 0.5.
double fraction(const TimedTranscriptWord& word, double startTime, double endTime) {
  const double length = word.endTime - word.startTime;
  // Written as a negation so that a NaN length lands here too. The result of -1 stays below any
  // clamped ratio, which is at least 0.
  if (!(length > 0.0)) return -1.0;  // never qualifies
  const double overlap = std::min(endTime, word.endTime) - std::max(startTime, word.startTime);
  return overlap >= 0.0 ? overlap / length : 0.0;
}

// NaN has to be caught first, because std::clamp would pass it through and each later comparison
// with it would be false.
double clampedRatio(double ratio) { return std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0); }

// A sample index from seconds: rounded half away from zero and clamped; a product that is not
// finite clamps to the nearer end (NaN to 0).
std::int64_t sampleIndex(double seconds, double rate, std::int64_t count) {
  const double product = seconds * rate;
  if (std::isnan(product)) return 0;
  if (std::isinf(product)) return product < 0 ? 0 : count;
  // The clamp comes before the cast because converting a double outside the integer's range is
  // undefined.
  return static_cast<std::int64_t>(std::clamp(std::round(product), 0.0, static_cast<double>(count)));
}

// Expects a positive rate, which both callers check. With a word at 1.0 to 1.5, padding 0.1 and
// 23200 samples at 16000 Hz (1.45 s), the range is 0.9 to 1.45 s, or samples 14400 to 23200.
WordAudioChunk cut(const TimedTranscriptWord& word, std::int64_t index, std::int64_t occurrence,
                   std::span<const float> samples, double rate, double padding) {
  const auto count = static_cast<std::int64_t>(samples.size());
  const double duration = static_cast<double>(count) / rate;
  // Negative and NaN padding both count as none, so padding can't shrink a word.
  const double pad = padding >= 0.0 ? padding : 0.0;
  double start = std::max(word.startTime - pad, 0.0);
  double end = std::min(word.endTime + pad, duration);
  // std::max and std::min return their first argument when it is NaN, so a NaN word time survives
  // the two lines above and is replaced here.
  if (std::isnan(start)) start = 0.0;
  if (std::isnan(end)) end = start;
  const std::int64_t first = sampleIndex(start, rate, count);
  // Using first as the lower bound keeps the range from running backwards: a word that starts
  // after the audio ends yields no samples.
  const std::int64_t last = std::clamp(sampleIndex(end, rate, count), first, count);
  return {word, index, occurrence, start, end, first, last,
          std::vector<float>(samples.begin() + first, samples.begin() + last)};
}

}  // namespace

WordAudioChunkExtractorError WordAudioChunkExtractorError::invalidSampleRate(double rate) {
  return {Case::invalidSampleRate, "Sample rate must be positive; received " + shortestDecimal(rate) + "."};
}
WordAudioChunkExtractorError WordAudioChunkExtractorError::invalidOccurrence(std::int64_t occurrence) {
  return {Case::invalidOccurrence, "Occurrence must be 1 or greater; received " + std::to_string(occurrence) + "."};
}
WordAudioChunkExtractorError WordAudioChunkExtractorError::invalidWordIndex(std::int64_t index) {
  return {Case::invalidWordIndex, "Word index " + std::to_string(index) + " is outside the timed transcript."};
}
WordAudioChunkExtractorError WordAudioChunkExtractorError::wordNotFound(std::string word, std::int64_t occurrence) {
  return {Case::wordNotFound, "Could not find occurrence " + std::to_string(occurrence) + " of '" + word +
                                  "' in the timed transcript."};
}
WordAudioChunkExtractorError WordAudioChunkExtractorError::missingTokenTimings() {
  return {Case::missingTokenTimings, "The transcription did not return token timings."};
}

// A piece that begins with whitespace opens a new word and other pieces extend the current one: "
// hel", "lo", " world" become "hello" and "world". A word's confidence is the mean over its
// tokens, and its end is that of its last token.
std::vector<TimedTranscriptWord> WordAudioChunkExtractor::words(const std::vector<TokenTiming>& tokenTimings) {
  std::vector<TimedTranscriptWord> out;
  std::string text;
  double start = 0.0, end = 0.0;
  float confidenceSum = 0.0f;
  std::int64_t count = 0;
  bool noTokenYet = true;
  // Appends the collected word without resetting anything; the loop clears the state itself. Text
  // that is empty after trimming is dropped.
  auto emit = [&] {
    const std::string_view trimmed = unicode::trimmed(text, isWhitespaceOrNewline);
    if (!trimmed.empty()) {
      out.push_back({std::string(trimmed), start, end, count == 0 ? 0.0f : confidenceSum / static_cast<float>(count)});
    }
  };
  for (const auto& timing : tokenTimings) {
    std::string piece = replacingWordBoundaryMarks(timing.token);
    // Skipped before any state changes, so these tokens affect neither times nor confidence.
    if (piece.empty() || piece == "<blank>" || piece == "<pad>") continue;
    if (isWhitespaceOrNewline(unicode::decodeScalar(piece, 0).scalar)) {
      if (!text.empty()) {
        emit();
        text.clear();
        count = 0;
        confidenceSum = 0.0f;
        start = timing.startTime;
      } else if (noTokenYet) {
        start = timing.startTime;
      }
      piece = std::string(unicode::trimmed(piece, isWhitespaceOrNewline));
    } else if (noTokenYet) {
      start = timing.startTime;
    }
    text += piece;
    ++count;
    confidenceSum += timing.confidence;
    // Keeps a token whose end precedes its start from giving an end before that start.
    end = std::max(timing.startTime, timing.endTime);
    noTokenYet = false;
  }
  // No further whitespace arrives to close the last word, so it is emitted here.
  if (!noTokenYet) emit();
  return out;
}

// Lowercases and keeps only letters and digits, so "Don't," and "dont" compare equal. Text without
// any becomes empty.
std::string WordAudioChunkExtractor::normalizedWord(std::string_view word) {
  std::string out;
  unicode::allScalars(unicode::lowercased(word), [&](char32_t c) {
    if (unicode::isAlphanumeric(c)) unicode::appendUtf8(out, c);
    return true;
  });
  return out;
}

// Occurrences count from 1 in transcript order over normalized text: in "The cat the", occurrence
// 2 of "the" is word index 2.
WordAudioChunk WordAudioChunkExtractor::extract(std::string_view word, std::int64_t occurrence,
                                                const std::vector<TokenTiming>& tokenTimings,
                                                std::span<const float> audioSamples, double sampleRate,
                                                double padding) {
  if (!(sampleRate > 0.0)) throw WordAudioChunkExtractorError::invalidSampleRate(sampleRate);
  if (occurrence < 1) throw WordAudioChunkExtractorError::invalidOccurrence(occurrence);
  if (tokenTimings.empty()) throw WordAudioChunkExtractorError::missingTokenTimings();
  const auto list = words(tokenTimings);
  const std::string wanted = normalizedWord(word);
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The counter advances only on a match, because && skips its right side otherwise.
    if (normalizedWord(list[i].text) == wanted && ++seen == occurrence) {
      return cut(list[i], static_cast<std::int64_t>(i), occurrence, audioSamples, sampleRate, padding);
    }
  }
  throw WordAudioChunkExtractorError::wordNotFound(std::string(word), occurrence);
}

// Takes a position from 0 in the list built by words(), not a token index. The chunk reports
// occurrence 1 whatever the word's text.
WordAudioChunk WordAudioChunkExtractor::extract(std::int64_t wordAt, const std::vector<TokenTiming>& tokenTimings,
                                                std::span<const float> audioSamples, double sampleRate,
                                                double padding) {
  if (!(sampleRate > 0.0)) throw WordAudioChunkExtractorError::invalidSampleRate(sampleRate);
  if (tokenTimings.empty()) throw WordAudioChunkExtractorError::missingTokenTimings();
  const auto list = words(tokenTimings);
  if (wordAt < 0 || wordAt >= static_cast<std::int64_t>(list.size())) {
    throw WordAudioChunkExtractorError::invalidWordIndex(wordAt);
  }
  return cut(list[static_cast<std::size_t>(wordAt)], wordAt, 1, audioSamples, sampleRate, padding);
}

std::vector<std::int64_t> WordAudioChunkExtractor::substantiallyOverlappingWordIndices(
    const std::vector<TimedTranscriptWord>& words, double startTime, double endTime, double minimumOverlapRatio) {
  std::vector<std::int64_t> out;
  // Also rejects a NaN bound, since the comparison is then false.
  if (!(startTime < endTime)) return out;
  const double ratio = clampedRatio(minimumOverlapRatio);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The comparison is strict: a word that merely touches the window is left out even at ratio 0,
    // and a ratio of 1 selects nothing.
    if (fraction(words[i], startTime, endTime) > ratio) out.push_back(static_cast<std::int64_t>(i));
  }
  return out;
}

WordAudioOverlapIndex::WordAudioOverlapIndex(std::vector<TimedTranscriptWord> words) : words_(std::move(words)) {
  // NaN would break the ordering that the sort and binary searches rely on, so one non-finite time
  // sends each lookup to the linear scan.
  requiresLinearLookup_ = std::any_of(words_.begin(), words_.end(), [](const TimedTranscriptWord& word) {
    return !std::isfinite(word.startTime) || !std::isfinite(word.endTime);
  });
  if (requiresLinearLookup_) return;
  // The words stay in transcript order; only this list of their positions is sorted by start time.
  sortedIndices_.resize(words_.size());
  for (std::size_t i = 0; i < words_.size(); ++i) sortedIndices_[i] = static_cast<std::int64_t>(i);
  std::stable_sort(sortedIndices_.begin(), sortedIndices_.end(), [this](std::int64_t a, std::int64_t b) {
    return words_[static_cast<std::size_t>(a)].startTime < words_[static_cast<std::size_t>(b)].startTime;
  });
  // Ends need not ascend when words overlap, but their running maximum does: ends 5, 2, 6 give 5,
  // 5, 6, which can be binary searched.
  double running = -std::numeric_limits<double>::infinity();
  for (const std::int64_t index : sortedIndices_) {
    running = std::max(running, words_[static_cast<std::size_t>(index)].endTime);
    maximumEnds_.push_back(running);
  }
}

std::vector<std::int64_t> WordAudioOverlapIndex::substantiallyOverlappingWordIndices(double startTime, double endTime,
                                                                                     double minimumOverlapRatio) const {
  if (!(startTime < endTime)) return {};
  if (requiresLinearLookup_ || std::isinf(startTime) || std::isinf(endTime)) {
    return WordAudioChunkExtractor::substantiallyOverlappingWordIndices(words_, startTime, endTime, minimumOverlapRatio);
  }
  const double ratio = clampedRatio(minimumOverlapRatio);
  // Words before this position end at or before the window's start, so they can't overlap it.
  const auto first = std::upper_bound(maximumEnds_.begin(), maximumEnds_.end(), startTime) - maximumEnds_.begin();
  // Stops at the first word that starts at or after the window's end; searching from first keeps
  // last from falling below it.
  const auto last = std::lower_bound(sortedIndices_.begin() + first, sortedIndices_.end(), endTime,
                                     [this](std::int64_t index, double time) {
                                       return words_[static_cast<std::size_t>(index)].startTime < time;
                                     }) -
                    sortedIndices_.begin();
  std::vector<std::int64_t> out;
  for (auto position = first; position < last; ++position) {
    const std::int64_t index = sortedIndices_[static_cast<std::size_t>(position)];
    // The range can still hold words that ended early. For words 0–5, 1–2 and 4–6 and a window of
    // 3–4.5, all three are in range, but the fractions are 0.3, 0 and 0.25.
    if (fraction(words_[static_cast<std::size_t>(index)], startTime, endTime) > ratio) out.push_back(index);
  }
  // Matches were gathered by start time; sorting restores the transcript order that the linear
  // scan gives.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace sonmark
