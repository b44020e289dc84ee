/*
 * Holds the part of a recording that is still needed in a buffer addressed by positions in the
 * whole recording. appendSamples extends it, makeWork cuts a window out of it through readSamples,
 * and recordFinalizedWindow moves on to the next window and trims the front. It does no locking of
 * its own.
 */
#include "Sonmark/ASR/Parakeet/ParakeetIncrementalState.h"

#include <algorithm>

#include "Sonmark/ASR/ASRTypes.h"

namespace sonmark {

ParakeetIncrementalState::ParakeetIncrementalState(ParakeetChunkLayout layout) : layout_(layout) {}

void ParakeetIncrementalState::appendSamples(std::span<const float> samples) {
  retainedSamples_.insert(retainedSamples_.end(), samples.begin(), samples.end());
  totalSampleCount_ += static_cast<int64_t>(samples.size());
}

std::optional<ParakeetChunkWork> ParakeetIncrementalState::makeWork(int64_t chunkStart, int64_t chunkIndex) const {
  return ParakeetChunkInference::makeChunkWork(
      layout_, totalSampleCount_, chunkStart, chunkIndex,
      [this](int64_t offset, int64_t count) { return readSamples(offset, count); });
}

void ParakeetIncrementalState::recordFinalizedWindow(TokenWindow window) {
  finalizedWindows_.push_back(std::move(window));
  // The start moves by the stride; trimming comes last because it works from the new start.
  nextChunkStart_ += layout_.strideSamples();
  ++nextChunkIndex_;
  trimRetainedPrefix();
}

void ParakeetIncrementalState::trimRetainedPrefix() {
  // The max holds the position at 0 while the next window starts less than one context length into
  // the recording.
  const int64_t keep = std::max<int64_t>(nextChunkStart_ - layout_.melContextSamples, 0);
  const int64_t drop = keep - retainedSampleOffset_;
  if (drop <= 0) return;
  retainedSamples_.erase(retainedSamples_.begin(),
                         retainedSamples_.begin() + std::min<int64_t>(drop, static_cast<int64_t>(retainedSamples_.size())));
  retainedSampleOffset_ = keep;
}

std::vector<float> ParakeetIncrementalState::readSamples(int64_t offset, int64_t count) const {
  // Turns a recording position into a buffer index: with 4800 samples dropped, position 5000 is
  // index 200.
  const int64_t local = offset - retainedSampleOffset_;
  if (local < 0 || count < 0 || local + count > static_cast<int64_t>(retainedSamples_.size())) {
    throw ASRError::processingFailed("Incremental audio buffer no longer contains the requested window");
  }
  return {retainedSamples_.begin() + local, retainedSamples_.begin() + local + count};
}

}  // namespace sonmark
