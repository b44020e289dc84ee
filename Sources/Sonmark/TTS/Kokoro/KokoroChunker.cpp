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

bool takesNoSpaceBefore(std::string_view piece) {
  static constexpr std::array<std::string_view, 16> characters{
      ",", ";", ":", "!", "?", ".", "\u2026", "\u2014", "\u2013", "'", "\"", ")", "]", "}", "\u201D", "\u2019"};
  const auto parts = unicode::characters(piece);
  return !parts.empty() && std::find(characters.begin(), characters.end(), parts.front()) != characters.end();
}

std::string trimmedText(std::string_view text) { return std::string(unicode::trimmingBlanksAndLineBreaks(text)); }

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
  KokoroChunker::Tokens kept;
  for (const auto& token : *found) {
    if (allowed.count(token)) kept.push_back(token);
  }
  if (entry) *entry = std::move(found);
  return kept;
}

// Packs the words and marks of one segment into chunks.
class ChunkBuilder {
 public:
  ChunkBuilder(const KokoroChunker::Resolution& resolution, const TtsCustomLexicon* customLexicon, int capacity,
               const std::vector<TtsPhoneticOverride>& overrides, std::size_t& wordIndex, std::size_t& overrideIndex)
      : resolution_(resolution), customLexicon_(customLexicon), capacity_(capacity), overrides_(overrides),
        wordIndex_(wordIndex), overrideIndex_(overrideIndex) {}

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
    if (tokenCount_ + 1 > capacity_ && !phonemes_.empty()) flushChunk();
    phonemes_.push_back(mark);
    atoms_.push_back(mark);
    ++tokenCount_;
    afterWord_ = false;
  }

  void addWord(const std::string& word) {
    const std::string normalized = KokoroChunker::normalize(word);
    if (normalized.empty()) {
      ++wordIndex_;
      return;
    }
    std::optional<KokoroChunker::Tokens> tokens = overrideTokens();
    if (!tokens) tokens = customLexiconTokens(word);
    if (!tokens) tokens = KokoroChunker::resolvePhonemes(word, normalized, resolution_, missing_);
    if (!tokens || tokens->empty()) {
      ++wordIndex_;
      return;
    }
    const int need = static_cast<int>(tokens->size()) + (afterWord_ ? 1 : 0);
    if (tokenCount_ + need > capacity_ && !phonemes_.empty()) flushChunk();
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

int KokoroChunker::capacity(int targetTokens, bool hasLanguageToken) {
  return std::max(targetTokens - (hasLanguageToken ? 3 : 2) - 12, 1);
}

int KokoroChunker::mergeThreshold(int capacity) {
  return std::min(std::max(capacity, 1), TtsConstants::shortSentenceMergeTokenThreshold);
}

std::string KokoroChunker::normalize(std::string_view word) {
  std::string result;
  for (const char32_t c : unicode::scalars(unicode::lowercased(word))) {
    if (unicode::isLetter(c) || unicode::isMark(c) || unicode::isDecimalDigit(c) || c == U'\'') unicode::appendUtf8(result, c);
  }
  return result;
}

std::string KokoroChunker::appendSegment(const std::string& text, std::string_view piece) {
  const std::string_view trimmed = unicode::trimmingBlanksAndLineBreaks(piece);
  if (trimmed.empty()) return text;
  if (text.empty()) return std::string(trimmed);
  if (takesNoSpaceBefore(trimmed)) return text + std::string(trimmed);
  return text + " " + std::string(trimmed);
}

int KokoroChunker::tokenCountForSegment(std::string_view segment, const Resolution& resolution,
                                        const TtsCustomLexicon* customLexicon, int capacity) {
  int count = 0;
  bool afterWord = false;
  std::set<std::string> missing;
  for (const auto& atom : tokenizeAtoms(segment)) {
    if (atom.kind == AtomKind::punctuation) {
      if (!resolution.allowed.count(atom.text)) continue;
      ++count;
      afterWord = false;
      if (count > capacity) return count;
      continue;
    }
    const std::string normalized = normalize(atom.text);
    if (normalized.empty()) continue;
    std::optional<Tokens> tokens = customTokens(customLexicon, atom.text, resolution.allowed);
    if (!tokens || tokens->empty()) tokens = resolvePhonemes(atom.text, normalized, resolution, missing);
    if (!tokens) continue;
    count += static_cast<int>(tokens->size()) + (afterWord ? 1 : 0);
    afterWord = true;
    if (count > capacity) return count;
  }
  return count;
}

std::vector<std::string> KokoroChunker::mergeShortSentences(const std::vector<std::string>& sentences,
                                                            const Resolution& resolution,
                                                            const TtsCustomLexicon* customLexicon, int capacity) {
  std::vector<std::string> result;
  if (sentences.empty()) return result;
  const int threshold = mergeThreshold(capacity);
  std::string buffer;
  int bufferCount = 0;
  bool merged = false;
  const auto flush = [&] {
    std::string text = trimmedText(buffer);
    if (!text.empty()) result.push_back(std::move(text));
    buffer.clear();
    bufferCount = 0;
  };
  for (const auto& sentence : sentences) {
    const std::string trimmed = trimmedText(sentence);
    if (trimmed.empty()) continue;
    const int count = tokenCountForSegment(trimmed, resolution, customLexicon, capacity);
    if (count > threshold) {
      flush();
      result.push_back(trimmed);
    } else if (buffer.empty()) {
      buffer = trimmed;
      bufferCount = count;
    } else {
      std::string candidate = appendSegment(buffer, trimmed);
      const int candidateCount = tokenCountForSegment(candidate, resolution, customLexicon, capacity);
      if (candidateCount > threshold) {
        flush();
        buffer = trimmed;
        bufferCount = count;
      } else {
        buffer = std::move(candidate);
        bufferCount = candidateCount;
        merged = true;
      }
    }
  }
  flush();
  (void)bufferCount;
  if (merged) {
    logger().debug("Merged short sentences into " + std::to_string(result.size()) + " segments (threshold=" +
                   std::to_string(threshold) + " tokens)");
  }
  return result;
}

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
    if (tokenCountForSegment(sentence, resolution, input.customLexicon, capacity) <= capacity) {
      segments.push_back(sentence);
      continue;
    }
    std::vector<std::string> split;
    std::string current;
    bool givenUp = false;
    for (const auto& rawPiece : splitByPunctuation(sentence)) {
      const std::string piece = trimmedText(rawPiece);
      if (piece.empty()) continue;
      std::string candidate = appendSegment(current, piece);
      if (tokenCountForSegment(candidate, resolution, input.customLexicon, capacity) > capacity && !current.empty()) {
        if (std::string done = trimmedText(current); !done.empty()) split.push_back(std::move(done));
        current = piece;
        if (tokenCountForSegment(piece, resolution, input.customLexicon, capacity) > capacity) {
          givenUp = true;
          split.clear();
          break;
        }
      } else {
        current = std::move(candidate);
      }
    }
    if (!givenUp) {
      if (std::string rest = trimmedText(current); !rest.empty()) split.push_back(std::move(rest));
    }
    if (split.empty()) {
      logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                       "]: no punctuation-based split within capacity; deferring to chunk builder");
      segments.push_back(sentence);
    } else {
      for (auto& piece : split) segments.push_back(std::move(piece));
    }
  }

  std::vector<TtsPhoneticOverride> overrides = input.phoneticOverrides;
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  std::size_t wordIndex = 0;
  std::size_t overrideIndex = 0;
  std::vector<TextChunk> chunks;
  chunks.reserve(segments.size());
  for (const auto& segment : segments) {
    ChunkBuilder builder(resolution, input.customLexicon, capacity, overrides, wordIndex, overrideIndex);
    for (auto& built : builder.build(segment)) chunks.push_back(std::move(built));
  }
  if (overrideIndex < overrides.size()) {
    std::vector<std::string> unused;
    for (std::size_t i = overrideIndex; i < overrides.size(); ++i) unused.push_back(overrides[i].word);
    logger().warning("Unused phonetic overrides for words: " + joined(unused, ", "));
  }
  return chunks;
}

}  // namespace sonmark
