#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Sonmark/TTS/TextFrontEnd/TtsPhoneticOverride.h"

namespace sonmark {

// One recognised element: `phoneme`, `sub` or `say-as`.
struct SSMLParsedTag {
  struct Phoneme {
    std::string alphabet;  // "ipa" when absent; carried, never consulted
    std::string ph;
    std::string content;
  };
  struct Sub {
    std::string alias;
    std::string content;
  };
  struct SayAs {
    std::string interpretAs;
    std::optional<std::string> format;
    std::string content;
  };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  TagType type;
  // Byte range of the whole element, "<" of the opening tag through ">" of the closing tag.
  std::size_t begin = 0;
  std::size_t end = 0;
};

class SSMLTagParser {
 public:
  // The recognised elements, last element of the text first. Anything else is left alone.
  static std::vector<SSMLParsedTag> parse(std::string_view text);
};

struct SSMLProcessingResult {
  std::string text;
  std::vector<TtsPhoneticOverride> phoneticOverrides;  // by ascending word index
};

// Replaces the supported SSML elements by the text to speak and turns each `phoneme` element
// into a phonetic override. Unrecognised markup stays as written.
class SSMLProcessor {
 public:
  static SSMLProcessingResult process(std::string_view text);

  // The phoneme text trimmed of blanks, split at spaces when it holds any.
  static std::vector<std::string> tokenizePhonemes(std::string_view ph);
};

}  // namespace sonmark
