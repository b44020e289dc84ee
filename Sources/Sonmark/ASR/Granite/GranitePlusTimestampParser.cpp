/*
 * Turns text with end-time marks into timed tokens, joins the tokens of several windows, and
 * writes them back as marked or plain text. parse walks from mark to mark, gives the words before
 * a mark its time, and adds 10 s turns when the time goes backwards. merge expects times already
 * shifted by the chunk offset, since it compares them across windows. parse and plainText clean
 * their words through cleanTokenText.
 */
#include "Sonmark/ASR/Granite/GranitePlusTimestampParser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::GranitePlusTimestampParser {

namespace {

constexpr std::string_view kOpen = "[T:";
constexpr std::size_t kRecentTokens = 8;
constexpr double kClockSeconds = 10.0;

// An optional sign and one or more decimal digits that fit in 64 bits.
std::optional<int64_t> centiseconds(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    // Digits are subtracted for a negative number, so the smallest 64-bit value parses too, which
    // negating at the end could not reach: "-12" runs 0, -1, -12.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      return std::nullopt;
    }
  }
  return value;
}

std::string folded(std::string_view text) { return unicode::foldingDiacritics(unicode::lowercased(text)); }

}  // namespace

std::string cleanTokenText(std::string_view text) {
  std::string spaced(text);
  // The underscore is ASCII and cannot occur inside a longer UTF-8 sequence, so replacing single
  // bytes leaves other characters whole.
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::string cleaned;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!cleaned.empty()) cleaned.push_back(' ');
    cleaned += word;
    word.clear();
  };
  for (std::size_t i = 0; i < spaced.size();) {
    const auto decoded = unicode::decodeScalar(spaced, i);
    if (unicode::isWhiteSpace(decoded.scalar)) {
      flush();
    } else {
      word.append(spaced, i, decoded.length);
    }
    i += decoded.length;
  }
  flush();
  return cleaned;
}

std::vector<GranitePlusTimestampToken> parse(std::string_view text, double chunkOffsetSeconds) {
  std::vector<GranitePlusTimestampToken> tokens;
  std::size_t position = 0;
  double wrap = 0.0, previous = 0.0;
  for (;;) {
    const std::size_t open = text.find(kOpen, position);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(']', open + kOpen.size());
    if (close == std::string_view::npos) break;
    const std::string words = cleanTokenText(text.substr(position, open - position));
    const auto number = centiseconds(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    // Moving on before the number is checked is what drops the words ahead of an invalid mark.
    position = close + 1;
    if (!number) continue;
    const double seconds = static_cast<double>(*number) / 100.0;
    double current = wrap + seconds;
    // With 9.5 s before, a mark of 30 gives 0.3 s, so wrap becomes 10 and the time 10.3 s.
    if (current < previous) {
      // A mark far back jumps most of the way, so that it cannot keep the loop turning for ages;
      // the last turns are counted as the clock does.
      const double gap = previous - current;
      // A gap of 10245 s adds 1023 turns at once and leaves 15 s, which the loop closes in two
      // more.
      if (gap > kClockSeconds * 1024) wrap += kClockSeconds * (std::floor(gap / kClockSeconds) - 1);
      current = seconds + wrap;
      while (current < previous) {
        const double turned = wrap + kClockSeconds;
        if (turned == wrap) break;  // beyond where a turn still counts
        wrap = turned;
        current = seconds + wrap;
      }
    }
    // A mark without words gives no token but still sets the time the next mark is compared with.
    if (!words.empty()) tokens.push_back({words, chunkOffsetSeconds + current});
    previous = current;
  }
  return tokens;
}

std::vector<GranitePlusTimestampToken> merge(std::span<const std::vector<GranitePlusTimestampToken>> windows,
                                             double dedupeWindowSeconds) {
  std::vector<GranitePlusTimestampToken> kept;
  std::vector<std::string> keptFolded;
  for (const auto& window : windows) {
    for (const auto& token : window) {
      const std::string key = folded(token.text);
      const std::size_t from = kept.size() > kRecentTokens ? kept.size() - kRecentTokens : 0;
      bool duplicate = false;
      for (std::size_t i = from; i < kept.size() && !duplicate; ++i) {
        duplicate = std::abs(kept[i].endSeconds - token.endSeconds) <= dedupeWindowSeconds && keptFolded[i] == key;
      }
      if (duplicate) continue;
      kept.push_back(token);
      // Index i stands for the same token in both vectors until the sort, which moves kept alone,
      // so the sort has to wait for the end.
      keptFolded.push_back(key);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.endSeconds < b.endSeconds; });
  return kept;
}

std::string plainText(std::string_view text) {
  std::string joined;
  const auto add = [&](std::string_view piece) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  };
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, position);
    if (open == std::string_view::npos) {
      add(text.substr(position));
      break;
    }
    add(text.substr(position, open - position));
    const std::size_t close = text.find(']', open + kOpen.size());
    // Unlike in parse, the text after an unclosed mark stays: "a [T:4" becomes "a 4".
    if (close == std::string_view::npos) {
      add(text.substr(open + kOpen.size()));
      break;
    }
    position = close + 1;
  }
  return cleanTokenText(joined);
}

std::string render(std::span<const GranitePlusTimestampToken> tokens) {
  std::string text;
  for (const auto& token : tokens) {
    if (!text.empty()) text.push_back(' ');
    text += token.text + " [T:" + std::to_string(std::llround(token.endSeconds * 100.0)) + "]";
  }
  return text;
}

}  // namespace sonmark::GranitePlusTimestampParser
