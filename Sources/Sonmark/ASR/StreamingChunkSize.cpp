/*
 * Answers questions about a chunk size from one static table. Each geometry accessor goes through
 * geometry(), which uses the enum value as the row index.
 */
#include "Sonmark/ASR/StreamingChunkSize.h"

namespace sonmark {
namespace {

struct Geometry {
  int64_t chunkSamples;
  // When smaller than chunkSamples, consecutive windows overlap: 10080 - 5120 = 4960 samples for
  // ms320, none for ms1280.
  int64_t shiftSamples;
  int64_t melFrames;
  int64_t validOutputLen;
  int64_t preCacheSize;
  const char* subdirectory;
};

// Rows must stay in the order of StreamingChunkSize::Value, as the index is not checked. A new
// case needs its row at the matching place.
const Geometry& geometry(StreamingChunkSize size) {
  static const std::array<Geometry, 3> table = {{
      {2560, 1280, 17, 2, 16, "160ms"},
      {10080, 5120, 64, 4, 9, "320ms"},
      {20480, 20480, 129, 16, 16, "1280ms"},
  }};
  return table[static_cast<std::size_t>(StreamingChunkSize::Value(size))];
}

}  // namespace

const std::array<StreamingChunkSize, 3>& StreamingChunkSize::allCases() {
  static const std::array<StreamingChunkSize, 3> cases{ms160, ms320, ms1280};
  return cases;
}

int64_t StreamingChunkSize::chunkSamples() const { return geometry(*this).chunkSamples; }
int64_t StreamingChunkSize::shiftSamples() const { return geometry(*this).shiftSamples; }
int64_t StreamingChunkSize::durationMs() const { return chunkSamples() / 16; }
int64_t StreamingChunkSize::melFrames() const { return geometry(*this).melFrames; }
int64_t StreamingChunkSize::validOutputLen() const { return geometry(*this).validOutputLen; }
int64_t StreamingChunkSize::preCacheSize() const { return geometry(*this).preCacheSize; }
std::string StreamingChunkSize::modelSubdirectory() const { return geometry(*this).subdirectory; }

}  // namespace sonmark
