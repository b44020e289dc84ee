#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonmark/ASR/Parakeet/ParakeetChunkInference.h"
#include "Sonmark/ASR/Parakeet/ParakeetChunkLayout.h"
#include "Sonmark/ASR/WindowToken.h"

namespace sonmark {

// The audio and windows of a growing recording, cut as the chunk processor cuts long audio.
// Audio is kept only from the mel context of the next window not yet finalised; a window lying
// wholly inside the audio received is transcribed once and its tokens kept for good.
class ParakeetIncrementalState {
 public:
  explicit ParakeetIncrementalState(ParakeetChunkLayout layout = ParakeetChunkLayout(16000, 2.0, 1280));

  const ParakeetChunkLayout& layout() const { return layout_; }
  const std::vector<float>& retainedSamples() const { return retainedSamples_; }
  int64_t retainedSampleOffset() const { return retainedSampleOffset_; }
  int64_t totalSampleCount() const { return totalSampleCount_; }
  int64_t nextChunkStart() const { return nextChunkStart_; }
  int64_t nextChunkIndex() const { return nextChunkIndex_; }
  const std::vector<TokenWindow>& finalizedWindows() const { return finalizedWindows_; }

  void appendSamples(std::span<const float> samples);

  // The work item of the window starting at `chunkStart`; nothing at or past the end. Throws
  // ASRError.processingFailed when its audio is no longer retained.
  std::optional<ParakeetChunkWork> makeWork(int64_t chunkStart, int64_t chunkIndex) const;
  // Stores the window that starts at nextChunkStart and moves on to the next one, releasing the
  // audio before its context.
  void recordFinalizedWindow(TokenWindow window);

 private:
  void trimRetainedPrefix();
  std::vector<float> readSamples(int64_t offset, int64_t count) const;

  ParakeetChunkLayout layout_;
  std::vector<float> retainedSamples_;
  int64_t retainedSampleOffset_ = 0;
  int64_t totalSampleCount_ = 0;
  int64_t nextChunkStart_ = 0;
  int64_t nextChunkIndex_ = 0;
  std::vector<TokenWindow> finalizedWindows_;
};

}  // namespace sonmark
