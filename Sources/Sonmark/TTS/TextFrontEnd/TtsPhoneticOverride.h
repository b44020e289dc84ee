#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonmark {

// Phonemes that replace the pronunciation of one word of the text to speak.
struct TtsPhoneticOverride {
  // Words before the overridden one in the text (the first word is 0).
  std::int64_t wordIndex = 0;
  // The phoneme text split at white space, or the whole text when it does not split.
  std::vector<std::string> tokens;
  // One string per Unicode scalar of the phoneme text.
  std::vector<std::string> scalarTokens;
  std::string raw;
  std::string word;

  bool operator==(const TtsPhoneticOverride&) const = default;
};

// Speakable text and its overrides, ordered by word index (for one index, SSML's come first).
struct TtsPreprocessingResult {
  std::string text;
  std::vector<TtsPhoneticOverride> phoneticOverrides;
};

}  // namespace sonmark
