#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerConfig.h"
#include "Sonmark/Foundation/LogMelFeatures.h"

namespace sonmark {

// The log-mel front end of a contract. Row k is always the window centred on sample k × hop of
// the stream, with zeros before the stream start and after its end, so rows computed from a
// whole recording and rows computed while it streams in are the same numbers. Pre-emphasis runs
// here, before any padding, as centre padding of the whole signal would see it.
class SortformerMelFrontend {
 public:
  explicit SortformerMelFrontend(const SortformerMelFrontendContract& contract);

  std::int64_t featureCount() const { return contract_.featureCount; }

  // Frame-major rows 0 … frameCount − 1 of a whole recording.
  std::vector<float> wholeRecording(std::span<const float> audio, std::int64_t frameCount);

  // Streaming: forget everything, as at the start of a stream.
  void reset();
  // Audio of the stream; `padding` zeros follow the audio that has ended.
  void append(std::span<const float> samples);
  void appendPadding(std::int64_t count);
  // Rows whose window has fully arrived and that are not computed yet.
  std::int64_t availableRows() const;
  // Computes up to `maxRows` of them, appends them to `features` and drops the audio no later
  // row needs. Returns the rows added.
  std::int64_t computeRows(std::int64_t maxRows, std::vector<float>& features);
  // Rows computed since reset(); the next row's index.
  std::int64_t nextRow() const { return nextRow_; }
  // Samples of the stream (audio and padding) after which rows 0 … rowCount − 1 are complete.
  // Nothing when that does not fit an integer.
  std::optional<std::int64_t> streamLengthForRows(std::int64_t rowCount) const;
  std::int64_t streamLength() const { return streamLength_; }
  std::int64_t audioSamples() const { return audioSamples_; }
  std::int64_t bufferedSamples() const { return static_cast<std::int64_t>(buffer_.size()); }
  // The last audio sample, which the pre-emphasis of the next one continues from.
  float lastAudioSample() const { return lastAudioSample_; }

 private:
  SortformerMelFrontendContract contract_;
  std::unique_ptr<AudioMelSpectrogram> spectrogram_;
  // Pre-emphasised stream from sample nextRow_ × hop − fftLength / 2 on.
  std::vector<float> buffer_;
  float lastAudioSample_ = 0.0f;
  std::int64_t nextRow_ = 0;
  std::int64_t streamLength_ = 0;
  std::int64_t audioSamples_ = 0;
  // Samples from a frame's start to the end of its window.
  std::int64_t windowEnd_ = 0;
};

// One chunk of mel rows with its context, in mel frames.
struct SortformerFeatureChunk {
  std::vector<float> chunkFeatures;
  std::int64_t chunkLength = 0;
  std::int64_t leftOffset = 0;
  std::int64_t rightOffset = 0;
};

// The log-mel features of a whole recording, computed once and handed out chunk by chunk with
// left and right context. A value; advanced by next() until it returns nothing.
class SortformerFeatureLoader {
 public:
  // `audio` is mono at the contract's rate.
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  // A loader whose features run on past the recording's end with silence until every model
  // frame that begins within the recording lies in the core of a whole chunk with its right
  // context. For the whole-recording diarizer, which puts every frame of the audio on the
  // timeline and drops the frames after them.
  static SortformerFeatureLoader coveringEveryFrame(const SortformerConfig& config, std::span<const float> audio);

  std::optional<SortformerFeatureChunk> next();

  // Chunks with their full right context within the recording's own frames.
  std::int64_t numChunks() const { return numChunks_; }
  std::int64_t featLength() const { return featLength_; }

 private:
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio, bool coverEveryFrame);

  std::int64_t numChunks_ = 0;
  std::int64_t lc_ = 0;
  std::int64_t rc_ = 0;
  std::int64_t chunkLen_ = 0;
  std::int64_t melFeatures_ = 0;
  bool emitsPartialTail_ = false;
  std::vector<float> featSeq_;
  std::int64_t featLength_ = 0;
  std::int64_t featSeqLength_ = 0;
  // Where cores end at the latest.
  std::int64_t coreLimit_ = 0;
  std::int64_t startFeat_ = 0;
  std::int64_t endFeat_ = 0;
};

}  // namespace sonmark
