#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonmark/Foundation/BandedFilterbank.h"

namespace sonmark {

class RealDFT;

// Log-mel features on the processor, in single precision. The flat operations reuse the
// instance's scratch, so an instance serves one caller at a time; compute() only reads it.
class AudioMelSpectrogram {
 public:
  enum class PaddingMode { center, prePadded };
  enum class LogFloorMode { additive, clamped };

  struct Result {
    // One element holding nMels rows of one value per frame.
    std::vector<std::vector<std::vector<float>>> mel;
    std::int64_t melLength = 0;
  };
  struct FlatResult {
    std::vector<float> mel;
    std::int64_t melLength = 0;
    std::int64_t numFrames = 0;
  };

  // Throws std::invalid_argument for hopLength < 1, winLength > nFFT or negative sizes.
  AudioMelSpectrogram(std::int64_t sampleRate = 16000, std::int64_t nMels = 128,
                      std::int64_t nFFT = 512, std::int64_t hopLength = 160,
                      std::int64_t winLength = 400, float preemph = 0.97f, std::int64_t padTo = 1,
                      float logFloor = 5.9604645e-8f,
                      LogFloorMode logFloorMode = LogFloorMode::additive,
                      bool windowPeriodic = false);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  std::int64_t nFFT() const { return nFFT_; }

  // No padding and no pre-emphasis; the window sits at the start of each frame.
  Result compute(std::span<const float> audio) const;
  // Mel-major: band m of frame i at m × numFrames + i.
  FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
  // Frame-major: band m of frame i at i × nMels + m.
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                   PaddingMode paddingMode,
                                   std::optional<std::int64_t> expectedFrameCount);
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f) {
    return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
  }

  std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
  std::vector<float> getHannWindow() const { return hannWindow_; }

  static std::vector<float> createHannWindow(std::int64_t length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                             std::int64_t sampleRate, float fMin,
                                                             float fMax);

 private:
  void preEmphasise(std::span<const float> audio, float lastAudioSample, float* destination) const;
  // Writes the nMels log values of the frame starting at `start` (window offset included).
  void computeFrame(const float* padded, std::int64_t paddedLength, std::int64_t start,
                    float* bands);
  void applyLog(float* bands) const;
  FlatResult emptyResult() const;

  std::int64_t sampleRate_;
  std::int64_t nFFT_;
  std::int64_t hopLength_;
  std::int64_t winLength_;
  float fMin_ = 0.0f;
  float fMax_;
  float preemph_;
  float logFloor_;
  LogFloorMode logFloorMode_;
  std::int64_t nMels_;
  std::int64_t padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  BandedFilterbank filterbankBands_;
  std::unique_ptr<RealDFT> fftSetup_;
  std::vector<float> frame_;
  std::vector<float> powerSpec_;
  std::vector<float> workspace_;
};

}  // namespace sonmark
