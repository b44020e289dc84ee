#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonmark/TTS/TextFrontEnd/MultilingualG2PModel.h"
#include "Sonmark/TTS/TextFrontEnd/TtsPhoneticOverride.h"

namespace sonmark {

class TtsCustomLexicon;

// One chunk of a request, small enough for one run of a Kokoro model.
struct TextChunk {
  // Word atoms that received phonemes, in reading order.
  std::vector<std::string> words;
  // Those words and the kept punctuation marks, interleaved.
  std::vector<std::string> atoms;
  // Model tokens: each word's phonemes, " " between two words that follow each other
  // directly, and each kept mark itself.
  std::vector<std::string> phonemes;
  float totalFrames = 0;
  int pauseAfterMs = 0;
  std::string text;
  bool operator==(const TextChunk&) const = default;
};

// Turns one normalised text into chunks of phoneme tokens that fit a model's token budget.
// Stateless; any number of calls may run at once. The operations below `chunk` are its steps,
// public so that each can be checked on its own.
class KokoroChunker {
 public:
  using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
  using Allowed = std::set<std::string>;
  using Tokens = std::vector<std::string>;

  struct Input {
    const Lexicon& wordToPhonemes;
    const Lexicon& caseSensitiveLexicon;
    const TtsCustomLexicon* customLexicon = nullptr;
    int targetTokens = 0;
    bool hasLanguageToken = false;
    const Allowed& allowedPhonemes;
    std::vector<TtsPhoneticOverride> phoneticOverrides;
    std::optional<MultilingualG2PLanguage> multilingualLanguage;
  };

  // Errors of the grapheme-to-phoneme models are the only ones that leave; nothing is
  // returned then.
  static std::vector<TextChunk> chunk(const std::string& text, const Input& input);

  // Segmentation
  enum class AtomKind { word, punctuation };
  struct AtomToken {
    std::string text;
    AtomKind kind;
    bool operator==(const AtomToken&) const = default;
  };
  static std::string collapseNewlines(std::string_view text);
  // The sentences and the guessed language (English by default).
  static std::pair<std::vector<std::string>, std::string> splitIntoSentences(std::string_view text);
  static std::vector<std::string> splitByPunctuation(std::string_view text);
  static std::vector<AtomToken> tokenizeAtoms(std::string_view text);
  // The walk of tokenizeAtoms, giving each atom to `atom` until it returns false. `rest` gets
  // the offset after each white-space character or mark: no word is open there, so the text
  // from there on cuts into the same atoms on its own as within the text.
  static void forEachAtom(std::string_view text, const std::function<bool(AtomToken)>& atom,
                          const std::function<void(std::size_t offset)>& rest = {});
  static bool isWordCharacter(std::string_view character);

  // Word phonemes
  struct Resolution {
    const Lexicon& lexicon;
    const Lexicon& caseSensitiveLexicon;
    const Allowed& allowed;
    std::optional<MultilingualG2PLanguage> multilingualLanguage;
  };
  // The first source that speaks the word; nothing, with `normalized` added to `missing`,
  // when none does.
  static std::optional<Tokens> resolvePhonemes(std::string_view word, std::string_view normalized,
                                               const Resolution& resolution, std::set<std::string>& missing);
  static Tokens resolveOverride(const TtsPhoneticOverride& phoneticOverride, const Allowed& allowed);
  static std::optional<Tokens> stemS(std::string_view word, const Lexicon& lexicon, const Allowed& allowed);
  static std::optional<Tokens> stemEd(std::string_view word, const Lexicon& lexicon, const Allowed& allowed);
  static std::optional<Tokens> stemIng(std::string_view word, const Lexicon& lexicon, const Allowed& allowed);
  static Tokens appendSSuffix(Tokens tokens);
  static Tokens appendEdSuffix(Tokens tokens);
  static Tokens appendIngSuffix(Tokens tokens);
  static std::optional<std::vector<std::string>> spelledOutTokens(std::string_view word);

  // Packing
  static int capacity(int targetTokens, bool hasLanguageToken);
  static int mergeThreshold(int capacity);
  static std::string normalize(std::string_view word);
  static std::string appendSegment(const std::string& text, std::string_view piece);
  static int tokenCountForSegment(std::string_view segment, const Resolution& resolution,
                                  const TtsCustomLexicon* customLexicon, int capacity);
  static std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences,
                                                      const Resolution& resolution,
                                                      const TtsCustomLexicon* customLexicon, int capacity);
};

}  // namespace sonmark
