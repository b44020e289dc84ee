#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sonmark {

// One window of a Granite NAR transcription.
struct GraniteChunkWindow {
  int64_t index = 0;
  int64_t startSample = 0;
  // One past the last sample; the end of the audio for a shorter last window.
  int64_t endSample = 0;
  // The full window length, the same for every window.
  int64_t windowSamples = 0;
  int64_t sampleRate = 0;

  double startSeconds() const { return static_cast<double>(startSample) / static_cast<double>(sampleRate); }
  double endSeconds() const { return static_cast<double>(endSample) / static_cast<double>(sampleRate); }
  // Half the real length, at least 1e-6.
  double halfLength() const;
  bool operator==(const GraniteChunkWindow&) const = default;
};

// One token of one window, timed in the whole recording.
struct GraniteTokenSpan {
  // The model's id, never 0 (the blank).
  int64_t tokenID = 0;
  // tokenID − 1, the tokenizer's id.
  int64_t decodeID = 0;
  double startSeconds = 0;
  double endSeconds = 0;
  int64_t chunkIndex = 0;

  double midpoint() const { return (startSeconds + endSeconds) * 0.5; }
  bool operator==(const GraniteTokenSpan&) const = default;
};

// Two neighbouring windows, their overlap and how many spans of each lie in it before fusion.
struct GraniteOverlapDiagnostic {
  int64_t leftChunk = 0;
  int64_t rightChunk = 0;
  double overlapStartSeconds = 0;
  double overlapEndSeconds = 0;
  int64_t leftTokenCount = 0;
  int64_t rightTokenCount = 0;
  bool operator==(const GraniteOverlapDiagnostic&) const = default;
};

// Window planning and the fusion of neighbouring windows' tokens. Every test of a span against a
// time range uses its midpoint and is half-open. Where two windows overlap, their ids are aligned
// by a longest common subsequence and each piece is taken from the window in which it lies
// further from the edges.
namespace GraniteChunking {

// Windows of windowSeconds starting every (window − overlap); no further window when what is
// left after one is at most minTailSeconds (those samples stay untranscribed). Throws
// invalidAudio "Audio is empty" for no samples, then "Overlap must be smaller than window".
std::vector<GraniteChunkWindow> makeChunks(int64_t totalSamples, int64_t sampleRate, int64_t windowSeconds,
                                           double overlapSeconds, double minTailSeconds);

// One list in span order from one span list per window (empty when the counts differ).
std::vector<GraniteTokenSpan> alignmentMergedSpans(std::span<const GraniteChunkWindow> chunks,
                                                   std::span<const std::vector<GraniteTokenSpan>> decoded);

// The spans of two neighbouring windows that lie in their overlap, fused.
std::vector<GraniteTokenSpan> fuseOverlap(std::span<const GraniteTokenSpan> left, std::span<const GraniteTokenSpan> right,
                                          const GraniteChunkWindow& leftChunk, const GraniteChunkWindow& rightChunk);

// Index pairs of a longest common subsequence; on a tie the left element is skipped.
std::vector<std::pair<std::size_t, std::size_t>> lcsAnchors(std::span<const int64_t> a, std::span<const int64_t> b);

// 1 at the window's centre, 0 at its edges and outside it.
double quality(const GraniteTokenSpan& span, const GraniteChunkWindow& chunk);
// The mean quality; 0 for no spans.
double averageQuality(std::span<const GraniteTokenSpan> spans, const GraniteChunkWindow& chunk);

// One entry per neighbouring pair; empty for fewer than two windows or mismatched counts.
std::vector<GraniteOverlapDiagnostic> overlapDiagnostics(std::span<const GraniteChunkWindow> chunks,
                                                         std::span<const std::vector<GraniteTokenSpan>> decoded);

}  // namespace GraniteChunking

}  // namespace sonmark
