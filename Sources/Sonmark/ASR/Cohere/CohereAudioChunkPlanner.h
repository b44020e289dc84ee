#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonmark {

// Cuts a recording into consecutive chunks of at most the frontend's input length, each cut
// at the quietest window near the chunk's end, and joins the chunk texts again. Pure.
namespace CohereAudioChunkPlanner {

struct Chunk {
  int64_t startSample = 0;
  int64_t endSample = 0;  // one past the last sample

  bool operator==(const Chunk&) const = default;
};

// Chunks covering every sample with no gap or overlap; empty for no samples, a sample rate or
// maxAudioSamples below 1. A window length below 1 counts as 1.
std::vector<Chunk> makeChunks(std::span<const float> audioSamples, int64_t sampleRate, int64_t maxAudioSamples,
                              double boundarySearchSeconds, int64_t minEnergyWindowSamples);

// The trimmed texts joined with one space, except where the seam touches kana or CJK
// ideographs, follows white space or comes before punctuation.
std::string joinChunkTexts(const std::vector<std::string>& texts);

}  // namespace CohereAudioChunkPlanner

}  // namespace sonmark
