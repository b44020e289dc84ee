/*
 * Decides which characters belong to words and counts words as a walk leaves them.
 */
#include "Sonmark/TTS/TextFrontEnd/WordRule.h"

#include <algorithm>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark {

bool isEmoji(std::string_view character) {
  return unicode::anyScalar(character, [](char32_t c) { return unicode::isEmojiPresentation(c) || unicode::isEmoji(c); });
}

bool isPhoneticWordCharacter(std::string_view character) {
  if (character.empty()) return false;
  const auto first = unicode::decodeScalar(character, 0);
  if (unicode::isAlphabetic(first.scalar) || unicode::hasNumericType(first.scalar)) return true;
  // Only a lone scalar can match; an apostrophe carrying a combining mark goes on to the emoji
  // test.
  if (first.length == character.size() &&
      std::find(phoneticApostropheCharacters.begin(), phoneticApostropheCharacters.end(), first.scalar) !=
          phoneticApostropheCharacters.end()) {
    return true;
  }
  return isEmoji(character);
}

bool WordAccumulator::isCombiningMark(std::string_view character) { return unicode::isCombiningMarkCharacter(character); }

void WordAccumulator::feed(std::string_view character) {
  if (isPhoneticWordCharacter(character)) {
    inWord_ = true;
  } else if (inWord_ && !(combiningMarksContinueWords_ && isCombiningMark(character))) {
    ++count_;
    inWord_ = false;
  }
}

}  // namespace sonmark
