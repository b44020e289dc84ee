#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark {

// One or more words and their end time in the whole recording.
struct GranitePlusTimestampToken {
  std::string text;
  double endSeconds = 0;
  bool operator==(const GranitePlusTimestampToken&) const = default;
};

// Reads "hello [T:45] world [T:82]": each mark "[T:" sign? digits "]" gives the end time in
// centiseconds of the words before it, counted from the start of the window the model heard.
namespace GranitePlusTimestampParser {

// The timed words of one window, in text order. A time that goes backwards is taken as a wrap
// of the model's 10 s clock. Words before an invalid mark and after the last mark are dropped.
std::vector<GranitePlusTimestampToken> parse(std::string_view text, double chunkOffsetSeconds);

// The windows' tokens in order, without a token whose text equals (ignoring case and
// diacritics) that of one of the last 8 kept within dedupeWindowSeconds; sorted by end time.
std::vector<GranitePlusTimestampToken> merge(std::span<const std::vector<GranitePlusTimestampToken>> windows,
                                             double dedupeWindowSeconds);

// The text without its marks, spacing normalised.
std::string plainText(std::string_view text);

// "hello [T:45] world [T:82]": the end times in whole centiseconds, halves away from zero.
std::string render(std::span<const GranitePlusTimestampToken> tokens);

// Underscores become spaces; white-space runs become one space; no space at either end.
std::string cleanTokenText(std::string_view text);

}  // namespace GranitePlusTimestampParser

}  // namespace sonmark
