/*
 * Splits UTF-8 text into sentences and words with ICU's break iterators, and guesses a language
 * from the scripts of its letters. Both splitters hand a freshly created iterator to Utf8Breaks
 * and turn consecutive boundaries into half-open byte ranges, so each range begins where the one
 * before it ended. The guess can serve as the language for sentence splitting; word splitting uses
 * the root locale and takes no language.
 */
#include "Sonmark/Foundation/TextSegmentation.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::unicode {

namespace {

// A break iterator over UTF-8 text: its boundaries are byte offsets.
class Utf8Breaks {
 public:
  // A null iterator is rejected here, which is how a failed ICU factory call surfaces to callers.
  // The bytes are not copied, so the viewed text must outlive this object.
  Utf8Breaks(std::unique_ptr<icu::BreakIterator> iterator, std::string_view text) : iterator_(std::move(iterator)) {
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !iterator_) throw std::runtime_error("cannot segment text");
    iterator_->setText(text_, status);
    if (U_FAILURE(status)) throw std::runtime_error("cannot segment text");
  }
  ~Utf8Breaks() { utext_close(text_); }
  // A copy would close the same UText twice.
  Utf8Breaks(const Utf8Breaks&) = delete;
  Utf8Breaks& operator=(const Utf8Breaks&) = delete;

  icu::BreakIterator& iterator() { return *iterator_; }

 private:
  std::unique_ptr<icu::BreakIterator> iterator_;
  UText* text_ = nullptr;
};

}  // namespace

std::string dominantLanguage(std::string_view text) {
  static const std::map<UScriptCode, const char*> languages = {
      {USCRIPT_HAN, "zh"},      {USCRIPT_HIRAGANA, "ja"}, {USCRIPT_KATAKANA, "ja"}, {USCRIPT_HANGUL, "ko"},
      {USCRIPT_CYRILLIC, "ru"}, {USCRIPT_GREEK, "el"},    {USCRIPT_ARABIC, "ar"},   {USCRIPT_HEBREW, "he"},
      {USCRIPT_DEVANAGARI, "hi"}, {USCRIPT_THAI, "th"},   {USCRIPT_LATIN, "en"}};
  std::map<std::string, std::size_t> counts;
  allScalars(text, [&](char32_t c) {
    if (!isLetter(c)) return true;
    // Reset for each letter, because ICU functions do nothing when handed a status that already
    // holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    const auto found = languages.find(uscript_getScript(static_cast<UChar32>(c), &status));
    if (U_SUCCESS(status) && found != languages.end()) ++counts[found->second];
    return true;
  });
  std::string best = "en";
  std::size_t bestCount = 0;
  for (const auto& [language, count] : counts) {
    // The strict comparison lets the alphabetically first code win a tie, since the map iterates
    // in key order. Two Han and two Hiragana letters give "ja" 2 and "zh" 2, and "ja" is returned.
    if (count > bestCount) {
      best = language;
      bestCount = count;
    }
  }
  return best;
}

std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view language) {
  std::vector<TextRange> ranges;
  if (text.empty()) return ranges;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale((std::string(language) + "@ss=standard").c_str());
  Utf8Breaks breaks(std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createSentenceInstance(locale, status)), text);
  auto& iterator = breaks.iterator();
  int32_t start = iterator.first();
  for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; start = end, end = iterator.next()) {
    ranges.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
  }
  return ranges;
}

std::vector<WordSegment> wordSegments(std::string_view text) {
  std::vector<WordSegment> segments;
  if (text.empty()) return segments;
  UErrorCode status = U_ZERO_ERROR;
  Utf8Breaks breaks(std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status)),
                    text);
  auto& iterator = breaks.iterator();
  int32_t start = iterator.first();
  for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; start = end, end = iterator.next()) {
    const TextRange range{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
    // The rule status belongs to the boundary next() just returned, so it must be read before the
    // loop advances. For "Hi, you" the comma is punctuation, while the space also has no word
    // status but fails the category test.
    const bool noWordStatus = iterator.getRuleStatus() < UBRK_WORD_NONE_LIMIT;
    const bool allPunctuation = allScalars(text.substr(range.begin, range.end - range.begin), [](char32_t c) {
      return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
    });
    segments.push_back({range, noWordStatus && allPunctuation});
  }
  return segments;
}

}  // namespace sonmark::unicode
