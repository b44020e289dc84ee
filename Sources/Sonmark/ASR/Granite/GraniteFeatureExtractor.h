#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrManifest.h"
#include "Sonmark/Foundation/BandedFilterbank.h"
#include "Sonmark/Foundation/RealDFT.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

// The inputs of a Granite audio model for one window.
struct GraniteFeatureWindow {
  // float32 [1, windowFrames, 2·n_mels]: row i holds mel frames 2i and 2i + 1 side by side.
  std::shared_ptr<MLMultiArray> inputFeatures;
  // int32 [1, windowFrames]: 1 for the valid rows, 0 after them.
  std::shared_ptr<MLMultiArray> attentionMask;
  int64_t validEncoderFrames = 0;
  int64_t validMelFrames = 0;
};

// The log-mel front end of both Granite recognisers: reflection padding of n_fft/2, a periodic
// Hann window of win_length centred in n_fft, hop_length, power spectrum, the bundle's mel
// filter bank, log10 floored at 1e-10 and at 8 decades below the window's maximum, x·0.25 + 1,
// frames stacked in pairs. Not for concurrent use: the buffers and the returned arrays (one
// pair per window frame count, reused by every later window of that size) are shared.
class GraniteFeatureExtractor {
 public:
  // Reads the manifest's mel filter file from the model folder. Refuses a manifest it cannot
  // compute with (hop_length, n_fft or n_mels below 1, win_length outside 0 … n_fft) and a
  // filter file of the wrong size, with invalidAudio.
  GraniteFeatureExtractor(const std::filesystem::path& modelDirectory, const GraniteAsrManifest& manifest);

  const GraniteAsrManifest& manifest() const { return manifest_; }

  // Throws invalidAudio for empty audio, or fewer than 2·hop_length samples or windowFrames ≤ 0.
  GraniteFeatureWindow makeWindow(std::span<const float> audio, int64_t windowFrames);

  static std::vector<float> createGraniteHannWindow(int64_t length);

 private:
  // The manifest when every value the extractor computes with is usable.
  static const GraniteAsrManifest& validated(const GraniteAsrManifest& manifest);
  // The filter file's floats, n_mels × (n_fft/2 + 1), after its size is checked.
  static std::vector<float> readFilterbank(const std::filesystem::path& modelDirectory,
                                           const GraniteAsrManifest& manifest);

  void makeReflectPaddedAudio(std::span<const float> audio);
  // Log-mel values of frame t into logMelScratch_; returns the frame's largest value.
  float computeMelFrame(int64_t frameIndex, int64_t paddedAudioCount);

  GraniteAsrManifest manifest_;
  int64_t numFreqBins_;
  int64_t windowOffset_;
  BandedFilterbank filterbank_;
  std::vector<float> hannWindow_;
  RealDFT dft_;
  std::vector<float> frame_;
  std::vector<float> powerSpec_;
  std::vector<float> melFrame_;
  std::vector<float> workspace_;
  std::vector<float> paddedAudioScratch_;
  std::vector<float> logMelScratch_;
  std::map<int64_t, std::shared_ptr<MLMultiArray>> inputFeatureCache_;
  std::map<int64_t, std::shared_ptr<MLMultiArray>> attentionMaskCache_;
};

}  // namespace sonmark
