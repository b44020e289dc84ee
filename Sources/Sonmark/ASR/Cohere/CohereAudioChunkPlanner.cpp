#include "Sonmark/ASR/Cohere/CohereAudioChunkPlanner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::CohereAudioChunkPlanner {
namespace {

// The start of the quietest whole window of the region [regionStart, end).
int64_t quietestWindow(std::span<const float> samples, int64_t regionStart, int64_t end, int64_t window) {
  int64_t best = regionStart;
  float bestScore = std::numeric_limits<float>::max();
  for (int64_t start = regionStart; start + window <= end; start += window) {
    float sum = 0;
    for (int64_t i = start; i < start + window; ++i) sum += samples[i] * samples[i];
    const float rms = std::sqrt(sum / static_cast<float>(window));
    // NaN never compares smaller, so such a window never wins.
    if (rms < bestScore) {
      bestScore = rms;
      best = start;
    }
  }
  return best;
}

// White space and line breaks of the transcript: category Z, U+000A to U+000D and U+0085.
bool isSpaceOrLineBreak(char32_t c) {
  return unicode::isSeparator(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85;
}

// Hiragana, Katakana and the CJK ideograph blocks, which are written without spaces.
bool isKanaOrIdeograph(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// The scalar that ends a non-empty text; a stray continuation byte stands for itself.
char32_t lastScalar(std::string_view text) {
  std::size_t begin = text.size() - 1;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && text.size() - begin < 4) --begin;
  const auto decoded = unicode::decodeScalar(text, begin);
  if (begin + decoded.length != text.size()) return unicode::decodeScalar(text, text.size() - 1).scalar;
  return decoded.scalar;
}

}  // namespace

std::vector<Chunk> makeChunks(std::span<const float> audioSamples, int64_t sampleRate, int64_t maxAudioSamples,
                              double boundarySearchSeconds, int64_t minEnergyWindowSamples) {
  const auto count = static_cast<int64_t>(audioSamples.size());
  if (count == 0 || sampleRate < 1 || maxAudioSamples < 1) return {};
  if (count <= maxAudioSamples) return {{0, count}};

  // Rounded in double precision, then held between 1 and maxAudioSamples - 1; clamped as a
  // double so that a huge or non-finite product never reaches an integer conversion.
  double length = std::min(std::round(boundarySearchSeconds * static_cast<double>(sampleRate)),
                           static_cast<double>(maxAudioSamples - 1));
  if (!(length >= 1)) length = 1;
  const auto searchLength = static_cast<int64_t>(length);
  // A window below one sample would never advance.
  const int64_t window = std::max<int64_t>(minEnergyWindowSamples, 1);

  std::vector<Chunk> chunks;
  int64_t start = 0;
  for (;;) {
    const int64_t end = start + maxAudioSamples;
    if (end >= count) {
      chunks.push_back({start, count});
      break;
    }
    const int64_t regionStart = std::max(start, end - searchLength);
    const int64_t cut = window >= end - regionStart ? (regionStart + end) / 2
                                                    : quietestWindow(audioSamples, regionStart, end, window);
    const int64_t clamped = std::max(std::min(cut, count), start + 1);
    chunks.push_back({start, clamped});
    if (clamped >= count) break;
    start = clamped;
  }
  return chunks;
}

std::string joinChunkTexts(const std::vector<std::string>& texts) {
  std::string result;
  for (const auto& text : texts) {
    const std::string_view piece = unicode::trimmed(text, isSpaceOrLineBreak);
    if (piece.empty()) continue;
    if (!result.empty()) {
      const char32_t last = lastScalar(result);
      const char32_t first = unicode::decodeScalar(piece, 0).scalar;
      const bool noSpace = isKanaOrIdeograph(last) || isKanaOrIdeograph(first) || isSpaceOrLineBreak(last) ||
                           unicode::isPunctuation(first);
      if (!noSpace) result += ' ';
    }
    result += piece;
  }
  return std::string(unicode::trimmed(result, isSpaceOrLineBreak));
}

}  // namespace sonmark::CohereAudioChunkPlanner
