#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Sentence and word segmentation of UTF-8 text on ICU's break iterators.
namespace sonmark::unicode {

// UTF-8 byte offsets into the segmented text.
struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TextRange&) const = default;
};

// A language guess by the script most letters belong to: "en" for Latin and by default, else
// "zh", "ja", "ko", "ru", "el", "ar", "he", "hi" or "th". It only picks a break iterator's locale.
std::string dominantLanguage(std::string_view text);

// Sentences of the text, in order and covering it, with the locale's standard abbreviation
// suppressions ("Mr.", "e.g." end no sentence).
std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view language = "en");

// Word segments of the text, in order and covering it. A segment is punctuation when the word
// iterator gives it no word status and every code point in it is punctuation (P*).
struct WordSegment {
  TextRange range;
  bool isPunctuation = false;
};
std::vector<WordSegment> wordSegments(std::string_view text);

}  // namespace sonmark::unicode
