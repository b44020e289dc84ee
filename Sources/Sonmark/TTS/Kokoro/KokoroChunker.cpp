/*
 * Splits text into chunks whose phoneme tokens fit the model's input. chunk() cuts the text into
 * sentences, merges short neighbours, splits sentences that are too long at punctuation, and
 * passes each resulting segment to a ChunkBuilder, which resolves the phonemes and splits between
 * words where still needed. Token counts made beforehand by TokenCounter steer the merging and
 * splitting; the builder then keeps its own count. Word and override positions run on across all
 * segments, so segments must be built in text order.
 */
#include "Sonmark/TTS/Kokoro/KokoroChunker.h"

#include <algorithm>
#include <array>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/TextFrontEnd/TtsCustomLexicon.h"
#include "Sonmark/TTS/TtsConstants.h"

namespace sonmark {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("com.sonmark.tts", "KokoroChunker");
  return instance;
}

// Looks only at the first character of the piece, so "," and ")." attach directly to the text
// before them while "word" gets a space.
bool takesNoSpaceBefore(std::string_view piece) {
  static constexpr std::array<std::string_view, 16> characters{
      ",", ";", ":", "!", "?", ".", "\u2026", "\u2014", "\u2013", "'", "\"", ")", "]", "}", "\u201D", "\u2019"};
  const auto parts = unicode::characters(piece);
  return !parts.empty() && std::find(characters.begin(), characters.end(), parts.front()) != characters.end();
}

std::string trimmedText(std::string_view text) { return std::string(unicode::trimmingBlanksAndLineBreaks(text)); }

// Joins at most `limit` items, which keeps a log line short when a list is long.
std::string joined(const std::vector<std::string>& items, std::string_view separator, std::size_t limit = SIZE_MAX) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

// The custom lexicon's tokens for a word that the model knows; nothing when there is no entry.
// `entry` receives the whole entry.
std::optional<KokoroChunker::Tokens> customTokens(const TtsCustomLexicon* lexicon, std::string_view word,
                                                  const KokoroChunker::Allowed& allowed,
                                                  std::optional<KokoroChunker::Tokens>* entry = nullptr) {
  if (lexicon == nullptr) return std::nullopt;
  auto found = lexicon->phonemes(word);
  if (!found) return std::nullopt;
  // Tokens outside the model's vocabulary are dropped. An entry that loses all its tokens gives an
  // empty list rather than nothing, and callers use that difference to tell a useless entry from a
  // missing one.
  KokoroChunker::Tokens kept;
  for (const auto& token : *found) {
    if (allowed.count(token)) kept.push_back(token);
  }
  if (entry) *entry = std::move(found);
  return kept;
}

// What has to be known to continue a count: the tokens so far, and whether the last counted atom
// was a word, in which case another word costs one more token for the space between them.
struct CountState {
  int count = 0;
  bool afterWord = false;
};

// The count of tokenCountForSegment, one atom at a time, so that a count can go on from a state
// reached within a longer text.
class TokenCounter {
 public:
  using State = CountState;

  TokenCounter(const KokoroChunker::Resolution& resolution, const TtsCustomLexicon* customLexicon, int capacity,
               State state = {})
      : resolution_(resolution), customLexicon_(customLexicon), capacity_(capacity), state_(state) {}

  // False once the count exceeds the capacity, where counting stops.
  bool add(const KokoroChunker::AtomToken& atom) {
    if (atom.kind == KokoroChunker::AtomKind::punctuation) {
      // A mark the model doesn't know costs nothing and leaves afterWord alone, so the words on
      // either side are still counted with a space between them.
      if (!resolution_.allowed.count(atom.text)) return true;
      ++state_.count;
      state_.afterWord = false;
      return state_.count <= capacity_;
    }
    const std::string normalized = KokoroChunker::normalize(atom.text);
    if (normalized.empty()) return true;
    // Looks words up in the same order as ChunkBuilder, except that phonetic overrides are not
    // considered here. The builder applies those and checks the capacity again with the tokens it
    // really uses.
    std::optional<KokoroChunker::Tokens> tokens = customTokens(customLexicon_, atom.text, resolution_.allowed);
    if (!tokens || tokens->empty()) {
      tokens = KokoroChunker::resolvePhonemes(atom.text, normalized, resolution_, missing_);
    }
    if (!tokens) return true;
    // Words of 3 and 4 tokens count as 3 + 1 + 4 = 8. With a comma between them the total is also
    // 8: the comma costs one, and the word after it needs no space.
    state_.count += static_cast<int>(tokens->size()) + (state_.afterWord ? 1 : 0);
    state_.afterWord = true;
    return state_.count <= capacity_;
  }

  const State& state() const { return state_; }

 private:
  // Held by reference, so the resolution must outlive the counter.
  const KokoroChunker::Resolution& resolution_;
  const TtsCustomLexicon* customLexicon_;
  const int capacity_;
  State state_;
  std::set<std::string> missing_;  // thrown away with the count
};

// A text with its token count and the last point before its end where no word is open, with
// the count up to there: the count of a longer text that begins with this one goes on from
// that point, since appending leaves the atoms before it as they are.
struct CountedText {
  std::string text;
  int count = 0;
  // A byte offset into the text; atResume is the counter's state at exactly that offset, so the
  // two must change together.
  std::size_t resumeAt = 0;
  CountState atResume;
};

// Counts `counted.text` from its resume point on and moves that point forward. A count that
// passes the capacity stops there, so the next one starts from the beginning again.
void countOn(CountedText& counted, const KokoroChunker::Resolution& resolution, const TtsCustomLexicon* customLexicon,
             int capacity) {
  const std::size_t from = counted.resumeAt;
  TokenCounter counter(resolution, customLexicon, capacity, counted.atResume);
  bool within = true;
  const auto atom = [&](const KokoroChunker::AtomToken& next) { return within = counter.add(next); };
  // Offsets arrive relative to the substring being counted, so `from` is added to get a position
  // in the whole text. A point at the very end is not taken; the resume point stays before it.
  const auto rest = [&](std::size_t offset) {
    if (from + offset >= counted.text.size()) return;
    counted.resumeAt = from + offset;
    counted.atResume = counter.state();
  };
  KokoroChunker::forEachAtom(std::string_view(counted.text).substr(from), atom, rest);
  counted.count = counter.state().count;
  // The counter stopped partway, so its count only says that the capacity was passed. Clearing the
  // resume point makes a later call count from the start.
  if (!within) {
    counted.resumeAt = 0;
    counted.atResume = {};
  }
}

// appendSegment in place.
void appendSegmentTo(std::string& text, std::string_view piece) {
  // The piece is trimmed first, so "Hello" and " world " give "Hello world", and a blank piece
  // adds not even a space.
  const std::string_view trimmed = unicode::trimmingBlanksAndLineBreaks(piece);
  if (trimmed.empty()) return;
  if (!text.empty() && !takesNoSpaceBefore(trimmed)) text += ' ';
  text += trimmed;
}

// Packs the words and marks of one segment into chunks.
class ChunkBuilder {
 public:
  // wordIndex and overrideIndex are the caller's variables and are advanced in place. That is how
  // the next segment's builder carries on with the right word number.
  ChunkBuilder(const KokoroChunker::Resolution& resolution, const TtsCustomLexicon* customLexicon, int capacity,
               const std::vector<TtsPhoneticOverride>& overrides, std::size_t& wordIndex, std::size_t& overrideIndex)
      : resolution_(resolution), customLexicon_(customLexicon), capacity_(capacity), overrides_(overrides),
        wordIndex_(wordIndex), overrideIndex_(overrideIndex) {}

  // Gives the chunks of one segment in order. The finished list is moved out, so each builder
  // serves a single segment; the sets of missing and warned words likewise cover just that
  // segment.
  std::vector<TextChunk> build(std::string_view segment) {
    const auto atoms = KokoroChunker::tokenizeAtoms(segment);
    if (atoms.empty()) return {};
    for (const auto& atom : atoms) {
      if (atom.kind == KokoroChunker::AtomKind::punctuation) {
        addMark(atom.text);
      } else {
        addWord(atom.text);
      }
    }
    flushChunk();
    if (!missing_.empty()) {
      logger().warning("Missing phoneme entries for: " +
                       joined(std::vector<std::string>(missing_.begin(), missing_.end()), ", "));
    }
    return std::move(chunks_);
  }

 private:
  void addMark(const std::string& mark) {
    if (!resolution_.allowed.count(mark)) return;
    // A full chunk is closed before the mark is added, so the mark then opens the next chunk. The
    // check for phonemes prevents flushing when there is nothing to flush.
    if (tokenCount_ + 1 > capacity_ && !phonemes_.empty()) flushChunk();
    phonemes_.push_back(mark);
    atoms_.push_back(mark);
    ++tokenCount_;
    // A word after a mark gets no space token, which matches the way TokenCounter counts.
    afterWord_ = false;
  }

  void addWord(const std::string& word) {
    const std::string normalized = KokoroChunker::normalize(word);
    if (normalized.empty()) {
      // The index advances for words that produce nothing too. Overrides are addressed by word
      // position, so skipping the step would shift every later override onto the wrong word.
      ++wordIndex_;
      return;
    }
    // An override wins over the custom lexicon, which wins over the general lookup. Each step runs
    // only if the one before it gave nothing.
    std::optional<KokoroChunker::Tokens> tokens = overrideTokens();
    if (!tokens) tokens = customLexiconTokens(word);
    if (!tokens) tokens = KokoroChunker::resolvePhonemes(word, normalized, resolution_, missing_);
    if (!tokens || tokens->empty()) {
      ++wordIndex_;
      return;
    }
    const int need = static_cast<int>(tokens->size()) + (afterWord_ ? 1 : 0);
    // With a capacity of 100 and 98 tokens held, a 3-token word after another word needs 4,
    // reaching 102, so the chunk is closed first. A word longer than the whole capacity is not
    // split: it goes into an empty chunk of its own.
    if (tokenCount_ + need > capacity_ && !phonemes_.empty()) flushChunk();
    // Tested again rather than reusing `need`, because a flush has just cleared afterWord_ and a
    // new chunk must not begin with a space.
    if (afterWord_) {
      phonemes_.push_back(" ");
      ++tokenCount_;
    }
    phonemes_.insert(phonemes_.end(), tokens->begin(), tokens->end());
    tokenCount_ += static_cast<int>(tokens->size());
    words_.push_back(word);
    atoms_.push_back(word);
    afterWord_ = true;
    ++wordIndex_;
  }

  // Walks the overrides with a cursor that only moves forward, which relies on their being sorted
  // by word index. With overrides for words 2, 2 and 5, word 2 takes the first, word 3 skips the
  // second as stale, and the one for 5 waits.
  std::optional<KokoroChunker::Tokens> overrideTokens() {
    while (overrideIndex_ < overrides_.size()) {
      const auto& candidate = overrides_[overrideIndex_];
      if (candidate.wordIndex < static_cast<std::int64_t>(wordIndex_)) {
        logger().warning("Skipping stale phonetic override for word: " + candidate.word + " (index " +
                         std::to_string(candidate.wordIndex) + ")");
        ++overrideIndex_;
        continue;
      }
      if (candidate.wordIndex > static_cast<std::int64_t>(wordIndex_)) return std::nullopt;
      // The override is used up even if it resolves to no valid token; the word then falls back to
      // the lexicons.
      ++overrideIndex_;
      auto tokens = KokoroChunker::resolveOverride(candidate, resolution_.allowed);
      if (!tokens.empty()) return tokens;
      logger().warning("Phonetic override for word index " + std::to_string(candidate.wordIndex) + " (word: " +
                       candidate.word + ") produced no valid tokens; falling back to lexicon");
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<KokoroChunker::Tokens> customLexiconTokens(const std::string& word) {
    std::optional<KokoroChunker::Tokens> entry;
    auto kept = customTokens(customLexicon_, word, resolution_.allowed, &entry);
    if (!kept) return std::nullopt;
    if (!kept->empty()) return kept;
    // A word repeated within the segment is reported once. `entry` can be read here because
    // customTokens fills it whenever it returns a value.
    if (warnedWords_.insert(word).second) {
      std::vector<std::string> invalid;
      for (const auto& token : *entry) {
        if (!resolution_.allowed.count(token)) invalid.push_back(token);
      }
      if (!invalid.empty()) {
        logger().warning("Custom lexicon entry for '" + word + "' has no tokens in Kokoro vocabulary (first invalid: " +
                         joined(invalid, " ", 12) + "). Ensure your custom phonemes match the Kokoro vocabulary.");
      } else {
        logger().warning("Custom lexicon entry for '" + word + "' produced no usable phoneme tokens.");
      }
    }
    return std::nullopt;
  }

  void flushChunk() {
    if (phonemes_.empty()) return;
    if (phonemes_.back() == " ") {
      phonemes_.pop_back();
      --tokenCount_;
    }
    std::string text;
    // The chunk's text is rebuilt from the atoms that gave tokens, so words and marks that were
    // skipped don't appear in it.
    for (const auto& atom : atoms_) text = KokoroChunker::appendSegment(text, atom);
    chunks_.push_back(TextChunk{words_, atoms_, phonemes_, 0, 0, trimmedText(text)});
    // Emptied in place: the next chunk reuses the storage.
    words_.clear();
    atoms_.clear();
    phonemes_.clear();
    tokenCount_ = 0;
    afterWord_ = false;
  }

  const KokoroChunker::Resolution& resolution_;
  const TtsCustomLexicon* customLexicon_;
  const int capacity_;
  const std::vector<TtsPhoneticOverride>& overrides_;
  std::size_t& wordIndex_;
  std::size_t& overrideIndex_;

  std::vector<TextChunk> chunks_;
  std::vector<std::string> words_;
  std::vector<std::string> atoms_;
  std::vector<std::string> phonemes_;
  int tokenCount_ = 0;
  bool afterWord_ = false;
  std::set<std::string> missing_;
  std::set<std::string> warnedWords_;
};

}  // namespace

// Tokens left for phonemes after the reserved ones. A target of 50 leaves 36, or 35 with a
// language token; a target of 10 would go negative and gives 1, so the capacity is positive.
int KokoroChunker::capacity(int targetTokens, bool hasLanguageToken) {
  return std::max(targetTokens - (hasLanguageToken ? 3 : 2) - 12, 1);
}

// Lies between 1 and the shared constant and never above a positive capacity, so merged sentences
// still fit in a chunk.
int KokoroChunker::mergeThreshold(int capacity) {
  return std::min(std::max(capacity, 1), TtsConstants::shortSentenceMergeTokenThreshold);
}

// The lookup form of a word: lowercased, with only letters, combining marks, decimal digits and
// the straight apostrophe kept. "Don't!" becomes "don't", and "--" becomes empty, which callers
// treat as a word without sound.
std::string KokoroChunker::normalize(std::string_view word) {
  std::string result;
  for (const char32_t c : unicode::scalars(unicode::lowercased(word))) {
    if (unicode::isLetter(c) || unicode::isMark(c) || unicode::isDecimalDigit(c) || c == U'\'') unicode::appendUtf8(result, c);
  }
  return result;
}

// Leaves its argument alone and returns a new string; loops that grow a long text use
// appendSegmentTo to avoid the copy.
std::string KokoroChunker::appendSegment(const std::string& text, std::string_view piece) {
  std::string joined = text;
  appendSegmentTo(joined, piece);
  return joined;
}

// Exact only up to the capacity. Beyond it counting stops early, so a larger result means "too
// long" and is not the segment's full count.
int KokoroChunker::tokenCountForSegment(std::string_view segment, const Resolution& resolution,
                                        const TtsCustomLexicon* customLexicon, int capacity) {
  TokenCounter counter(resolution, customLexicon, capacity);
  forEachAtom(segment, [&](const AtomToken& atom) { return counter.add(atom); });
  return counter.state().count;
}

// Merges neighbours greedily without changing their order. With a threshold of 10 and sentences of
// 4, 5 and 3 tokens, each ending in a mark, the first two join to 9; adding the third would give
// 12, so it starts a new buffer.
std::vector<std::string> KokoroChunker::mergeShortSentences(const std::vector<std::string>& sentences,
                                                            const Resolution& resolution,
                                                            const TtsCustomLexicon* customLexicon, int capacity) {
  std::vector<std::string> result;
  if (sentences.empty()) return result;
  const int threshold = mergeThreshold(capacity);
  // The buffer is extended in place and its count goes on from where the last one left off:
  // copying and recounting it whole for each candidate took time quadratic in the number of
  // sentences when they held no token and the buffer kept growing.
  CountedText buffer;
  bool merged = false;
  const auto flush = [&] {
    std::string text = trimmedText(buffer.text);
    if (!text.empty()) result.push_back(std::move(text));
    buffer = {};
  };
  for (const auto& sentence : sentences) {
    CountedText alone;
    alone.text = trimmedText(sentence);
    if (alone.text.empty()) continue;
    // Counting up to the capacity is enough for the test below: the threshold is no larger, so a
    // count cut short there is over the threshold as well.
    countOn(alone, resolution, customLexicon, capacity);
    if (alone.count > threshold) {
      // The waiting buffer goes out before the long sentence, which keeps the results in text
      // order.
      flush();
      result.push_back(std::move(alone.text));
    } else if (buffer.text.empty()) {
      buffer = std::move(alone);
    } else {
      const std::size_t kept = buffer.text.size();
      appendSegmentTo(buffer.text, alone.text);
      countOn(buffer, resolution, customLexicon, capacity);
      if (buffer.count > threshold) {
        // Takes the failed append back. The buffer's count and resume point still describe the
        // longer text, but flush reads only the text and then resets the buffer.
        buffer.text.resize(kept);
        flush();
        buffer = std::move(alone);
      } else {
        merged = true;
      }
    }
  }
  flush();
  if (merged) {
    logger().debug("Merged short sentences into " + std::to_string(result.size()) + " segments (threshold=" +
                   std::to_string(threshold) + " tokens)");
  }
  return result;
}

// Blank text gives no chunks. The returned chunks follow the order of the text, and none spans two
// segments.
std::vector<TextChunk> KokoroChunker::chunk(const std::string& text, const Input& input) {
  if (unicode::trimmingBlanksAndLineBreaks(text).empty()) return {};
  const int capacity = KokoroChunker::capacity(input.targetTokens, input.hasLanguageToken);
  const Resolution resolution{input.wordToPhonemes, input.caseSensitiveLexicon, input.allowedPhonemes,
                              input.multilingualLanguage};

  std::vector<std::string> sentences;
  for (auto& sentence : splitIntoSentences(collapseNewlines(trimmedText(text))).first) {
    std::string trimmed = trimmedText(sentence);
    if (!trimmed.empty()) sentences.push_back(std::move(trimmed));
  }
  if (sentences.empty()) {
    logger().info("Kokoro chunker produced no segments after refinement");
    return {};
  }
  std::vector<std::string> merged = mergeShortSentences(sentences, resolution, input.customLexicon, capacity);
  if (merged.empty()) merged = std::move(sentences);

  std::vector<std::string> segments;
  segments.reserve(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const std::string& sentence = merged[i];
    // A sentence that fits stays whole; only longer ones are split at punctuation.
    if (tokenCountForSegment(sentence, resolution, input.customLexicon, capacity) <= capacity) {
      segments.push_back(sentence);
      continue;
    }
    // The current text grows in place and its count goes on, as when merging sentences.
    std::vector<std::string> split;
    CountedText current;
    bool givenUp = false;
    for (const auto& rawPiece : splitByPunctuation(sentence)) {
      const std::string piece = trimmedText(rawPiece);
      if (piece.empty()) continue;
      const std::size_t kept = current.text.size();
      appendSegmentTo(current.text, piece);
      countOn(current, resolution, input.customLexicon, capacity);
      // Pieces are gathered until one no longer fits. With a capacity of 100 and pieces of 60, 30
      // and 50 tokens, each ending in a mark, the first two form a segment of 90 and the third
      // starts the next. `kept` above zero means there is earlier text to cut back to.
      if (current.count > capacity && kept > 0) {
        current.text.resize(kept);
        if (std::string done = trimmedText(current.text); !done.empty()) split.push_back(std::move(done));
        current = {};
        current.text = piece;
        countOn(current, resolution, input.customLexicon, capacity);
        // The new piece is too long even alone, so punctuation can't solve it. The parts already
        // split off are dropped as well, because the whole sentence goes to the builder below and
        // would otherwise be spoken twice.
        if (current.count > capacity) {
          givenUp = true;
          split.clear();
          break;
        }
      }
    }
    if (!givenUp) {
      if (std::string rest = trimmedText(current.text); !rest.empty()) split.push_back(std::move(rest));
    }
    if (split.empty()) {
      logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                       "]: no punctuation-based split within capacity; deferring to chunk builder");
      // ChunkBuilder can still split the sentence between words, so an oversized segment is
      // acceptable here.
      segments.push_back(sentence);
    } else {
      for (auto& piece : split) segments.push_back(std::move(piece));
    }
  }

  std::vector<TtsPhoneticOverride> overrides = input.phoneticOverrides;
  // The builder's forward-only cursor needs this order. The sort is stable, so of several
  // overrides for one word the first one supplied is the one tried.
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  // Both positions start at zero and span the whole text, not a single segment.
  std::size_t wordIndex = 0;
  std::size_t overrideIndex = 0;
  std::vector<TextChunk> chunks;
  chunks.reserve(segments.size());
  for (const auto& segment : segments) {
    ChunkBuilder builder(resolution, input.customLexicon, capacity, overrides, wordIndex, overrideIndex);
    for (auto& built : builder.build(segment)) chunks.push_back(std::move(built));
  }
  // Whatever the cursor has not passed was never matched to a word, for example an index beyond
  // the last word of the text.
  if (overrideIndex < overrides.size()) {
    std::vector<std::string> unused;
    for (std::size_t i = overrideIndex; i < overrides.size(); ++i) unused.push_back(overrides[i].word);
    logger().warning("Unused phonetic overrides for words: " + joined(unused, ", "));
  }
  return chunks;
}

}  // namespace sonmark
