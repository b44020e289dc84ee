#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sonmark {

// Characters that count as letters inside a word ("rock'n'roll" is one word).
inline constexpr std::array<char32_t, 5> phoneticApostropheCharacters{U'\u0027', U'\u02BC', U'\u201B', U'\u2035',
                                                                      U'\u2032'};

// A character (grapheme cluster) is an emoji when any of its scalars has Emoji_Presentation or Emoji.
bool isEmoji(std::string_view character);

// A word character: its first scalar is Alphabetic or has a numeric type, it is one of
// `phoneticApostropheCharacters`, or it is an emoji ("#" and "*" included).
bool isPhoneticWordCharacter(std::string_view character);

// Counts words over a walk one character at a time. A non-word character ends a word in
// progress, except a combining mark when `combiningMarksContinueWords` is set.
class WordAccumulator {
 public:
  explicit WordAccumulator(bool combiningMarksContinueWords) : combiningMarksContinueWords_(combiningMarksContinueWords) {}

  static bool isCombiningMark(std::string_view character);

  void feed(std::string_view character);
  // Counts the word in progress as ended.
  void endWord() {
    if (inWord_) ++count_;
    inWord_ = false;
  }

  std::int64_t count() const { return count_; }
  bool inWord() const { return inWord_; }

 private:
  bool combiningMarksContinueWords_;
  std::int64_t count_ = 0;
  bool inWord_ = false;
};

}  // namespace sonmark
