#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Sonmark/Foundation/BandedFilterbank.h"
#include "Sonmark/Foundation/RealDFT.h"

namespace sonmark {

// The 128-band log-mel features of the Qwen3-ASR audio encoder: 400-sample frames every 160
// samples of 16 kHz audio, not centred, periodic Hann window, power spectrum, HTK mel bands with
// area normalisation, log10 with a floor 8 below the loudest value of the whole call, then
// (x + 4) / 4. Tables and scratch are made once; compute() writes the scratch, so an instance
// serves one call at a time.
class WhisperMelSpectrogram {
 public:
  static constexpr int64_t nFFT = 400;
  static constexpr int64_t hopLength = 160;
  static constexpr int64_t nMels = 128;
  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t binCount = nFFT / 2 + 1;

  WhisperMelSpectrogram();

  // 128 rows (band 0 lowest), each with one value per whole hop of the input: count / 160
  // frames, frame t starting at sample 160·t, samples past the end read as zero. Fewer than
  // 160 samples give no rows at all.
  std::vector<std::vector<float>> compute(std::span<const float> audio);

  // Band m's weight of bin j at m·201 + j.
  const std::vector<float>& filterbank() const { return filterbank_.weights(); }
  const std::vector<float>& window() const { return hannWindow_; }

  static std::vector<float> createPeriodicHannWindow(int64_t length);
  static std::vector<std::vector<float>> createMelFilterbank(int64_t nFFT, int64_t nMels,
                                                             int64_t sampleRate, float fMin,
                                                             float fMax);

 private:
  RealDFT dft_;
  std::vector<float> hannWindow_;
  BandedFilterbank filterbank_;
  std::vector<float> windowedFrame_;
  std::vector<float> powerSpec_;
  std::vector<float> melFrame_;
  std::vector<float> workspace_;
};

}  // namespace sonmark
