/*
 * Turns audio into the rows the LS-EEND model reads: log-mel frames in base 10, less a running
 * mean, joined with their neighbours and thinned by the subsampling step. The offline extractor
 * does this in one pass over a recording; the streaming one spreads the same arithmetic over
 * pushAudio calls and a closing finalize. Both go through normalise, whose sums tie a frame to
 * those before it, so frames must be handled once and in order. The streaming buffers are
 * addressed by absolute sample and frame indices, less a start counter for what was dropped.
 */
#include "Sonmark/Diarizer/LSEEND/LSEENDFeatures.h"

#include <algorithm>

namespace sonmark {

LSEENDFeatureConfig::LSEENDFeatureConfig(const LSEENDModelMetadata& metadata)
    : sampleRate(metadata.resolvedSampleRate()),
      winLength(metadata.resolvedWinLength()),
      hopLength(metadata.resolvedHopLength()),
      nFFT(metadata.resolvedFFTSize()),
      nMels(metadata.resolvedMelCount()),
      contextRecp(metadata.resolvedContextRecp()),
      subsampling(metadata.resolvedSubsampling()),
      inputDim(metadata.inputDim) {}

std::shared_ptr<AudioMelSpectrogram> makeLSEENDSpectrogram(const LSEENDFeatureConfig& config) {
  return std::make_shared<AudioMelSpectrogram>(config.sampleRate, config.nMels, config.nFFT, config.hopLength,
                                               config.winLength, 0.0f, 1, 1e-10f,
                                               AudioMelSpectrogram::LogFloorMode::clamped, true);
}

namespace {

// Runs inside the extractors' member initialisers, so unusable metadata throws before a
// spectrogram is built from it. config_ has to stay declared ahead of spectrogram_, because the
// default spectrogram reads it.
LSEENDFeatureConfig checkedConfig(const LSEENDModelMetadata& metadata) {
  metadata.validate();
  return LSEENDFeatureConfig(metadata);
}

// Turns natural-log mel values into base features in place: base-10, minus the running mean of
// each band since frame 0. `firstFrame` is the absolute index of the first frame given.
void normalise(float* frames, int64_t frameCount, int64_t nMels, int64_t firstFrame, std::vector<double>& sums) {
  for (int64_t t = 0; t < frameCount; ++t) {
    float* bands = frames + t * nMels;
    // The count includes the current frame, so frame 0 comes out as zero. A band that converts to
    // 2 and then 4 has means 2 and 3 and yields 0 and 1. `sums` must hold exactly the frames
    // before `firstFrame`, or sum and count disagree.
    const double count = static_cast<double>(firstFrame + t + 1);
    for (int64_t m = 0; m < nMels; ++m) {
      const float value = lseendLogConversionFactor * bands[m];
      sums[static_cast<std::size_t>(m)] += value;
      bands[m] = static_cast<float>(static_cast<double>(value) - sums[static_cast<std::size_t>(m)] / count);
    }
  }
}

}  // namespace

// Offline

LSEENDOfflineFeatureExtractor::LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                             std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config_(checkedConfig(metadata)),
      spectrogram_(spectrogram ? std::move(spectrogram) : makeLSEENDSpectrogram(config_)) {}

// With a hop of 80 and a subsampling of 10 the block is 800: 2,000 samples are cut to 1,600, which
// gives 20 hops, 19 frames and 2 rows. Audio shorter than one block gives an empty matrix.
LSEENDMatrix LSEENDOfflineFeatureExtractor::extractFeatures(std::span<const float> audio) {
  const int64_t block = config_.stableBlockSize();
  const int64_t usable = static_cast<int64_t>(audio.size()) / block * block;
  const LSEENDMatrix none = LSEENDMatrix::empty(config_.inputDim);
  if (usable < 1) return none;
  const int64_t frames = usable / config_.hopLength;
  if (frames <= 1) return none;
  const int64_t total = frames - 1;

  auto mel = spectrogram_->computeFlatTransposed(audio.first(static_cast<std::size_t>(usable)), 0.0f,
                                                 AudioMelSpectrogram::PaddingMode::center, total);
  const int64_t nMels = config_.nMels;
  std::vector<double> sums(static_cast<std::size_t>(nMels), 0.0);
  normalise(mel.mel.data(), total, nMels, 0, sums);

  const int64_t context = config_.contextRecp;
  const int64_t width = nMels * (2 * context + 1);
  // Rounds up, so a row is kept when its centre exists even if its right context runs past the
  // end: 19 frames at a subsampling of 10 give rows centred on frames 0 and 10.
  const int64_t rowCount = (total + config_.subsampling - 1) / config_.subsampling;
  std::vector<float> values(static_cast<std::size_t>(rowCount * width), 0.0f);
  for (int64_t k = 0; k < rowCount; ++k) {
    const int64_t center = k * config_.subsampling;
    for (int64_t j = -context; j <= context; ++j) {
      const int64_t frame = center + j;
      // Neighbours outside the recording keep the zeros the row was filled with.
      if (frame < 0 || frame >= total) continue;
      std::copy_n(mel.mel.begin() + frame * nMels, nMels, values.begin() + k * width + (j + context) * nMels);
    }
  }
  return LSEENDMatrix::validating(rowCount, width, std::move(values));
}

// Streaming

LSEENDStreamingFeatureExtractor::LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                                 std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config_(checkedConfig(metadata)),
      spectrogram_(spectrogram ? std::move(spectrogram) : makeLSEENDSpectrogram(config_)),
      cumulativeFeatureSum_(static_cast<std::size_t>(config_.nMels), 0.0) {}

LSEENDMatrix LSEENDStreamingFeatureExtractor::rows(std::vector<float> values) const {
  const int64_t count = static_cast<int64_t>(values.size()) / config_.inputDim;
  return LSEENDMatrix::validating(count, config_.inputDim, std::move(values));
}

LSEENDMatrix LSEENDStreamingFeatureExtractor::pushAudio(std::span<const float> samples) {
  if (samples.empty()) return LSEENDMatrix::empty(config_.inputDim);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  totalSamples_ += static_cast<int64_t>(samples.size());
  const int64_t half = config_.nFFT / 2;
  // Counts the frames whose whole window has arrived. Frame f is centred on sample f * hopLength
  // and, for an even nFFT, ends nFFT / 2 later: with nFFT 256, hop 80 and 300 samples, (300 - 128)
  // / 80 + 1 gives 3 frames, the last ending at 288.
  const int64_t target = totalSamples_ > half ? std::max<int64_t>(0, (totalSamples_ - half) / config_.hopLength + 1) : 0;
  appendSTFTFrames(target, false, totalSamples_);
  std::vector<float> output;
  emitModelFrames(false, nextSTFTFrame_, output);
  return rows(std::move(output));
}

LSEENDMatrix LSEENDStreamingFeatureExtractor::finalize() {
  const int64_t block = config_.stableBlockSize();
  // Cuts the stream to whole blocks as the offline extractor does; less than one block leaves a
  // total of 0 and no rows.
  const int64_t usable = totalSamples_ / block * block;
  const int64_t total = usable >= 1 ? std::max<int64_t>(usable / config_.hopLength, 1) - 1 : 0;
  appendSTFTFrames(total, true, usable);
  std::vector<float> output;
  // Passes `total` rather than nextSTFTFrame_, because pushAudio may have gone further: at hop 80,
  // subsampling 10 and nFFT 256, 1,000 samples already gave 11 frames while `total` is 9. Frames 9
  // and 10 must stay out of the context, as they do offline.
  emitModelFrames(true, total, output);
  return rows(std::move(output));
}

void LSEENDStreamingFeatureExtractor::appendSTFTFrames(int64_t targetFrameCount, bool allowRightPad,
                                                       int64_t effectiveTotalSamples) {
  if (nextSTFTFrame_ >= targetFrameCount) return;
  stftSegment(nextSTFTFrame_, targetFrameCount, allowRightPad, effectiveTotalSamples);
  dropConsumedAudio();
}

void LSEENDStreamingFeatureExtractor::stftSegment(int64_t frameStart, int64_t frameStop, bool allowRightPad,
                                                  int64_t effectiveTotalSamples) {
  const int64_t half = config_.nFFT / 2;
  const int64_t count = frameStop - frameStart;
  // Early windows start below sample 0 and are filled with zeros there. Frames 0 to 2 at hop 80
  // and nFFT 256 span -128 to 288: 128 zeros and 288 samples, 416 in all, or 2 * 80 + 256, just
  // enough for three windows.
  const int64_t start = frameStart * config_.hopLength - half;
  const int64_t end = (frameStop - 1) * config_.hopLength + config_.nFFT - half;
  const int64_t first = std::max<int64_t>(start, 0);
  if (first < audioStartSample_) {
    throw LSEENDError::unsupportedAudio("Audio buffer underflow. Need sample " + std::to_string(first) +
                                        " but buffer starts at " + std::to_string(audioStartSample_) + ".");
  }
  // On finalize the limit is the whole-block length, so leftover samples become zeros even though
  // they are still buffered. The outer max keeps the copy length from going negative.
  const int64_t last = std::max(first, std::min(end, effectiveTotalSamples));
  segment_.assign(static_cast<std::size_t>(std::max<int64_t>(0, -start)), 0.0f);
  const auto from = audioBuffer_.begin() + (first - audioStartSample_);
  segment_.insert(segment_.end(), from, from + (last - first));
  if (allowRightPad) segment_.resize(segment_.size() + static_cast<std::size_t>(std::max<int64_t>(0, end - last)), 0.0f);

  auto mel = spectrogram_->computeFlatTransposed(segment_, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, count);
  // frameStart is also the number of frames already summed, which carries the mean on unbroken
  // from one push to the next.
  normalise(mel.mel.data(), count, config_.nMels, frameStart, cumulativeFeatureSum_);
  baseFeatureBuffer_.insert(baseFeatureBuffer_.end(), mel.mel.begin(), mel.mel.begin() + count * config_.nMels);
  baseFeatureRows_ += count;
  nextSTFTFrame_ = frameStop;
}

void LSEENDStreamingFeatureExtractor::dropConsumedAudio() {
  // The next frame's window begins here, so the overlap between windows survives. A hop longer
  // than the window can put this point past the samples received; the cap below then empties the
  // buffer and audioStartSample_ plus its size still equals totalSamples_.
  const int64_t keep = std::max<int64_t>(0, nextSTFTFrame_ * config_.hopLength - config_.nFFT / 2);
  if (keep <= audioStartSample_) return;
  const int64_t drop = std::min<int64_t>(keep - audioStartSample_, static_cast<int64_t>(audioBuffer_.size()));
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
  audioStartSample_ += drop;
}

void LSEENDStreamingFeatureExtractor::emitModelFrames(bool final, int64_t totalSTFTFrames, std::vector<float>& output) {
  const int64_t sub = config_.subsampling;
  if (final) {
    const int64_t limit = totalSTFTFrames > 0 ? (totalSTFTFrames + sub - 1) / sub : 0;
    while (nextModelFrame_ < limit) {
      spliceFrame(nextModelFrame_ * sub, totalSTFTFrames - 1, output);
      ++nextModelFrame_;
      dropConsumedBaseFeatures();
    }
    return;
  }
  // A row waits for its last right neighbour: with a subsampling of 10 and a context of 7, row 1
  // is centred on frame 10 and needs frame 17, so 18 frames must exist.
  while (nextModelFrame_ * sub + config_.contextRecp <= nextSTFTFrame_ - 1) {
    spliceFrame(nextModelFrame_ * sub, nextSTFTFrame_ - 1, output);
    ++nextModelFrame_;
    dropConsumedBaseFeatures();
  }
}

void LSEENDStreamingFeatureExtractor::spliceFrame(int64_t centerIndex, int64_t maxIndex,
                                                  std::vector<float>& output) const {
  const int64_t nMels = config_.nMels;
  const std::size_t rowStart = output.size();
  output.resize(rowStart + static_cast<std::size_t>(config_.inputDim), 0.0f);
  for (int64_t i = centerIndex - config_.contextRecp; i <= centerIndex + config_.contextRecp; ++i) {
    // Positions before the stream or past maxIndex stay zero. A frame inside that range but absent
    // from the buffer is an error instead, since zeros there would silently alter the row.
    if (i < 0 || i > maxIndex) continue;
    if (i < baseFeatureStart_ || i >= baseFeatureStart_ + baseFeatureRows_) {
      throw LSEENDError::unsupportedAudio("Feature buffer underflow. Need frame " + std::to_string(i) +
                                          ", buffer covers [" + std::to_string(baseFeatureStart_) + ", " +
                                          std::to_string(baseFeatureStart_ + baseFeatureRows_ - 1) + "].");
    }
    std::copy_n(baseFeatureBuffer_.begin() + (i - baseFeatureStart_) * nMels, nMels,
                output.begin() + static_cast<std::ptrdiff_t>(rowStart) + (i - centerIndex + config_.contextRecp) * nMels);
  }
}

void LSEENDStreamingFeatureExtractor::dropConsumedBaseFeatures() {
  // Reads nextModelFrame_ after the caller has advanced it. With a subsampling of 10 and a context
  // of 7, emitting row 0 frees frames 0 to 2, as row 1 reaches back to frame 3.
  const int64_t keep = std::max<int64_t>(0, nextModelFrame_ * config_.subsampling - config_.contextRecp);
  if (keep <= baseFeatureStart_) return;
  const int64_t drop = std::min(keep - baseFeatureStart_, baseFeatureRows_);
  baseFeatureBuffer_.erase(baseFeatureBuffer_.begin(), baseFeatureBuffer_.begin() + drop * config_.nMels);
  baseFeatureRows_ -= drop;
  baseFeatureStart_ += drop;
}

}  // namespace sonmark

std::size_t std::hash<sonmark::LSEENDFeatureConfig>::operator()(const sonmark::LSEENDFeatureConfig& config) const noexcept {
  std::size_t seed = 0;
  for (int64_t field : {config.sampleRate, config.winLength, config.hopLength, config.nFFT, config.nMels,
                        config.contextRecp, config.subsampling, config.inputDim}) {
    // Mixes in the running seed, so the order of the fields matters. The list covers the fields
    // that operator== compares, and equal configs hash alike.
    seed ^= std::hash<int64_t>{}(field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
