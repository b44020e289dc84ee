#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Sonmark/Diarizer/LSEEND/LSEENDModelMetadata.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDTypes.h"
#include "Sonmark/Foundation/LogMelFeatures.h"

namespace sonmark {

// The front end's sizes, resolved from the metadata.
struct LSEENDFeatureConfig {
  int64_t sampleRate = 0;
  int64_t winLength = 0;
  int64_t hopLength = 0;
  int64_t nFFT = 0;
  int64_t nMels = 0;
  int64_t contextRecp = 0;
  int64_t subsampling = 0;
  int64_t inputDim = 0;

  explicit LSEENDFeatureConfig(const LSEENDModelMetadata& metadata);
  LSEENDFeatureConfig() = default;

  // Samples per model frame.
  int64_t stableBlockSize() const { return hopLength * subsampling; }

  bool operator==(const LSEENDFeatureConfig&) const = default;
};

// 1 / ln 10: natural to base-10 logarithms.
inline constexpr float lseendLogConversionFactor = 0.4342945f;

// The LS-EEND spectrogram: no pre-emphasis, periodic Hann, log of max(energy, 1e-10).
std::shared_ptr<AudioMelSpectrogram> makeLSEENDSpectrogram(const LSEENDFeatureConfig& config);

// Spliced, mean-normalised log-mel rows of a whole recording. Stateless between calls; the
// spectrogram's scratch allows one call at a time.
class LSEENDOfflineFeatureExtractor {
 public:
  // Throws LSEENDError::invalidMetadata for metadata the front end cannot use.
  explicit LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                         std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);

  const LSEENDFeatureConfig& config() const { return config_; }
  LSEENDMatrix extractFeatures(std::span<const float> audio);

 private:
  LSEENDFeatureConfig config_;
  std::shared_ptr<AudioMelSpectrogram> spectrogram_;
};

// The same rows computed as audio arrives: each STFT frame once, keeping only the audio and
// base features that later frames and rows need. One stream, one caller at a time.
class LSEENDStreamingFeatureExtractor {
 public:
  explicit LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                           std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);

  const LSEENDFeatureConfig& config() const { return config_; }
  // The rows whose right context became complete; unsupportedAudio on an inconsistent state.
  LSEENDMatrix pushAudio(std::span<const float> samples);
  // The audio has ended: the rows left, up to the offline extractor's frame count.
  LSEENDMatrix finalize();

 private:
  void appendSTFTFrames(int64_t targetFrameCount, bool allowRightPad, int64_t effectiveTotalSamples);
  void emitModelFrames(bool final, int64_t totalSTFTFrames, std::vector<float>& output);
  void stftSegment(int64_t frameStart, int64_t frameStop, bool allowRightPad, int64_t effectiveTotalSamples);
  void dropConsumedAudio();
  void spliceFrame(int64_t centerIndex, int64_t maxIndex, std::vector<float>& output) const;
  void dropConsumedBaseFeatures();
  LSEENDMatrix rows(std::vector<float> values) const;

  LSEENDFeatureConfig config_;
  std::shared_ptr<AudioMelSpectrogram> spectrogram_;
  std::vector<float> audioBuffer_;
  int64_t audioStartSample_ = 0;
  int64_t totalSamples_ = 0;
  int64_t nextSTFTFrame_ = 0;
  int64_t nextModelFrame_ = 0;
  int64_t baseFeatureStart_ = 0;
  std::vector<float> baseFeatureBuffer_;
  int64_t baseFeatureRows_ = 0;
  std::vector<double> cumulativeFeatureSum_;
  std::vector<float> segment_;  // scratch
};

}  // namespace sonmark

template <>
struct std::hash<sonmark::LSEENDFeatureConfig> {
  std::size_t operator()(const sonmark::LSEENDFeatureConfig& config) const noexcept;
};
