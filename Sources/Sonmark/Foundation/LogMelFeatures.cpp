/*
 * Turns audio samples into log-mel frames. The constructor prepares the window, the mel weights,
 * the transform and the scratch buffers once. The two flat methods pad the signal, apply
 * pre-emphasis and call computeFrame per frame, which windows the samples, takes the power
 * spectrum, sums it into bands and takes the logarithm; they differ in layout and in how the frame
 * count is chosen. compute() follows a separate path with local buffers and the dense weight rows,
 * so it leaves the shared scratch alone.
 */
#include "Sonmark/Foundation/LogMelFeatures.h"

#include "Sonmark/Foundation/RealDFT.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonmark {

namespace {

constexpr float kTwoPi = 6.283185f;
constexpr float kFSp = 200.0f / 3.0f;
constexpr float kMinLogHz = 1000.0f;
// The mel value where the scale turns from linear to logarithmic: 1000 / (200 / 3) = 15.
constexpr float kMinLogMel = kMinLogHz / kFSp;
constexpr float kLogStep = 0.068751775f;

// Linear below 1000 Hz, logarithmic from there on: 500 Hz gives 7.5, and 2000 Hz gives 15 + ln 2 /
// 0.068751775, about 25.08.
float hzToMel(float hz) {
  return hz >= kMinLogHz ? kMinLogMel + std::log(hz / kMinLogHz) / kLogStep : hz / kFSp;
}

// Inverse of hzToMel, split at the same point, so mel 15 comes back as 1000 Hz and the two pieces
// join without a jump.
float melToHz(float mel) {
  return mel >= kMinLogMel ? kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep) : mel * kFSp;
}

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels,
                                         std::int64_t nFFT, std::int64_t hopLength,
                                         std::int64_t winLength, float preemph,
                                         std::int64_t padTo, float logFloor,
                                         LogFloorMode logFloorMode, bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
  // hopLength is a divisor in the frame counts, and winLength <= nFFT keeps the centred window
  // inside frame_. The check stands before the first allocation that depends on these sizes.
  if (hopLength < 1 || nFFT < 0 || nMels < 0 || winLength < 0 || winLength > nFFT) {
    throw std::invalid_argument(
        "AudioMelSpectrogram: needs hopLength >= 1 and 0 <= winLength <= nFFT, nMels >= 0");
  }
  hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
  melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
  const std::int64_t bins = nFFT_ / 2 + 1;
  std::vector<float> weights;
  weights.reserve(static_cast<std::size_t>(nMels_ * bins));
  // Flattened row by row, the layout BandedFilterbank expects; melFilterbank_ itself stays for
  // compute() and getFilterbank().
  for (const auto& row : melFilterbank_) weights.insert(weights.end(), row.begin(), row.end());
  filterbankBands_ = BandedFilterbank(std::move(weights), nMels_, bins);
  // With nFFT 0 there is no transform, and the power spectrum keeps its single zero bin.
  if (nFFT_ > 0) fftSetup_ = std::make_unique<RealDFT>(static_cast<std::size_t>(nFFT_));
  frame_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
  powerSpec_.assign(static_cast<std::size_t>(bins), 0.0f);
  workspace_.assign(fftSetup_ ? fftSetup_->workspaceSize() : 0, 0.0f);
}

// Defined here because the header only forward-declares RealDFT, and unique_ptr needs the complete
// type to delete it.
AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::createHannWindow(std::int64_t length, bool periodic) {
  if (length <= 0) return {};
  // The periodic form leaves out the closing zero: length 4 gives 0, 0.5, 1, 0.5, while the
  // symmetric form gives 0, 0.75, 0.75, 0.
  const float d = static_cast<float>(periodic ? length : length - 1);
  std::vector<float> window(static_cast<std::size_t>(length));
  for (std::int64_t n = 0; n < length; ++n) {
    window[static_cast<std::size_t>(n)] =
        (1.0f - std::cos(static_cast<float>(n) * kTwoPi / d)) * 0.5f;
  }
  return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(
    std::int64_t nFFT, std::int64_t nMels, std::int64_t sampleRate, float fMin, float fMax) {
  const float mMin = hzToMel(fMin);
  const float mMax = hzToMel(fMax);
  // nMels triangles need nMels + 2 corner points, evenly spaced in mel from fMin to fMax. Band m
  // uses points m, m + 1 and m + 2, so neighbouring triangles overlap by half.
  std::vector<float> points(static_cast<std::size_t>(nMels + 2));
  for (std::int64_t i = 0; i < nMels + 2; ++i) {
    points[static_cast<std::size_t>(i)] =
        melToHz(((mMax - mMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1) + mMin);
  }
  const std::int64_t bins = nFFT / 2 + 1;
  std::vector<float> frequencies(static_cast<std::size_t>(bins));
  for (std::int64_t k = 0; k < bins; ++k) {
    frequencies[static_cast<std::size_t>(k)] =
        static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
  }
  std::vector<std::vector<float>> filterbank(static_cast<std::size_t>(nMels),
                                             std::vector<float>(static_cast<std::size_t>(bins)));
  for (std::int64_t m = 0; m < nMels; ++m) {
    const float left = points[static_cast<std::size_t>(m)];
    const float centre = points[static_cast<std::size_t>(m + 1)];
    const float right = points[static_cast<std::size_t>(m + 2)];
    // Scales the triangle to unit area in Hz: its base is right − left and its peak is enorm, so
    // wide high bands get lower peaks.
    const float enorm = 2.0f / (right - left);
    auto& row = filterbank[static_cast<std::size_t>(m)];
    for (std::int64_t k = 0; k < bins; ++k) {
      const float f = frequencies[static_cast<std::size_t>(k)];
      float weight = 0.0f;
      // A bin exactly at the centre goes to the falling side, where it gets the full peak. The
      // strict `f < centre` also keeps this branch from dividing by zero when left and centre
      // coincide.
      if (left <= f && f < centre) {
        weight = (enorm * (f - left)) / (centre - left);
      } else if (centre <= f && f <= right) {
        weight = (enorm * (right - f)) / (right - centre);
      }
      row[static_cast<std::size_t>(k)] = weight;
    }
  }
  return filterbank;
}

// Computes y[k] = x[k] − p·x[k−1], with lastAudioSample standing for x[−1] so that a signal given
// in consecutive pieces filters as one. With p = 0.97, {1, 1} after 0 becomes {1, 0.03}.
// destination must not overlap audio, since the previous input is read after the previous output
// is written.
void AudioMelSpectrogram::preEmphasise(std::span<const float> audio, float lastAudioSample,
                                       float* destination) const {
  if (audio.empty()) return;
  const float p = preemph_;
  destination[0] = audio[0] - lastAudioSample * p;
  for (std::size_t k = 1; k < audio.size(); ++k) destination[k] = audio[k] - p * audio[k - 1];
}

// Replaces the band energies in place. A band of 0 gives log(floor) in both modes; larger values
// are shifted by the floor in additive mode and left as they are in clamped mode.
void AudioMelSpectrogram::applyLog(float* bands) const {
  const float floor = logFloor_;
  if (logFloorMode_ == LogFloorMode::additive) {
    for (std::int64_t m = 0; m < nMels_; ++m) bands[m] = std::log(bands[m] + floor);
  } else {
    const float floorLog = std::log(floor);
    for (std::int64_t m = 0; m < nMels_; ++m) {
      bands[m] = bands[m] <= floor ? floorLog : std::log(bands[m]);
    }
  }
}

void AudioMelSpectrogram::computeFrame(const float* padded, std::int64_t paddedLength,
                                       std::int64_t start, float* bands) {
  // Centres the window in the transform's input: (512 − 400) / 2 = 56 zeros on each side. The
  // caller adds the same offset to `start`, so the samples keep their place within the frame.
  const std::int64_t offset = (nFFT_ - winLength_) / 2;
  // Only the window's span is ever written; the bins outside it stay zero from construction.
  float* windowed = frame_.data() + offset;
  const std::int64_t available = std::min(paddedLength - start, winLength_);
  // A frame may begin past the end of the buffer, which makes `available` negative. It then counts
  // as 0, and `source` stays at the buffer's start instead of pointing outside it.
  const std::int64_t g = std::max<std::int64_t>(available, 0);
  const float* window = hannWindow_.data();
  const float* source = padded + (g > 0 ? start : 0);
  for (std::int64_t j = 0; j < g; ++j) windowed[j] = source[j] * window[j];
  // frame_ still holds the previous frame's samples, so whatever this frame does not cover must be
  // cleared.
  std::fill(windowed + g, windowed + winLength_, 0.0f);

  if (fftSetup_) fftSetup_->power(frame_.data(), powerSpec_.data(), workspace_.data());

  filterbankBands_.apply(powerSpec_.data(), bands);
  applyLog(bands);
}

// One all-zero frame with melLength 0, so callers get a buffer of nMels values even when there is
// no valid frame; padTo is not applied.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::emptyResult() const {
  return FlatResult{std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                 float lastAudioSample) {
  const auto n = static_cast<std::int64_t>(audio.size());
  const std::int64_t h = nFFT_ / 2;
  const std::int64_t paddedLength = n + 2 * h;
  // Zeros of nFFT / 2 go on both sides. With the default sizes, 16000 samples become 16512, giving
  // (16512 − 400) / 160 + 1 = 101 frames. The window offset is not counted, so the last frame may
  // run past the end by up to that offset; computeFrame fills it with zeros.
  const std::int64_t melLength = (paddedLength - winLength_) / hopLength_ + 1;
  if (melLength <= 0 || audio.empty()) return emptyResult();
  // Rounds up to a multiple of padTo_: 101 frames with padTo 8 give 104.
  const std::int64_t numFrames = padTo_ * ((melLength - 1) / padTo_ + 1);

  std::vector<float> padded(static_cast<std::size_t>(paddedLength), 0.0f);
  preEmphasise(audio, lastAudioSample, padded.data() + h);

  FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels_ * numFrames), 0.0f),
                    melLength, numFrames};
  std::vector<float> bands(static_cast<std::size_t>(nMels_));
  const std::int64_t offset = (nFFT_ - winLength_) / 2;
  for (std::int64_t i = 0; i < melLength; ++i) {
    computeFrame(padded.data(), paddedLength, i * hopLength_ + offset, bands.data());
    for (std::int64_t m = 0; m < nMels_; ++m) {
      // The values of one frame lie numFrames apart, hence the detour through `bands`. Columns
      // from melLength on keep the value 0, not the logarithm of the floor.
      result.mel[static_cast<std::size_t>(m * numFrames + i)] = bands[static_cast<std::size_t>(m)];
    }
  }
  return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
    std::optional<std::int64_t> expectedFrameCount) {
  const auto n = static_cast<std::int64_t>(audio.size());
  // In center mode the count matches computeFlat. In prePadded mode no zeros are added and the
  // count is based on nFFT: 1152 samples give (1152 − 512) / 160 + 1 = 5.
  const std::int64_t computed =
      paddingMode == PaddingMode::center
          ? (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1
          : std::max<std::int64_t>((n - nFFT_) / hopLength_ + 1, 0);
  // A given count replaces the computed one. Frames it adds beyond the signal are still computed,
  // from zeros, and so hold log(floor), whereas the frames added below for padTo_ hold plain 0.
  const std::int64_t frames = expectedFrameCount.value_or(computed);
  if (frames <= 0 || audio.empty()) return emptyResult();
  const std::int64_t numFrames = padTo_ * ((frames + padTo_ - 1) / padTo_);

  const std::int64_t h = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  const std::int64_t paddedLength = n + 2 * h;
  std::vector<float> padded(static_cast<std::size_t>(paddedLength), 0.0f);
  // Without pre-emphasis the samples are copied as they are, and lastAudioSample has no effect.
  if (preemph_ != 0.0f) {
    preEmphasise(audio, lastAudioSample, padded.data() + h);
  } else {
    std::copy(audio.begin(), audio.end(), padded.begin() + h);
  }

  FlatResult result{std::vector<float>(static_cast<std::size_t>(numFrames * nMels_), 0.0f), frames,
                    numFrames};
  const std::int64_t offset = (nFFT_ - winLength_) / 2;
  for (std::int64_t i = 0; i < frames; ++i) {
    // Each frame is contiguous in this layout, so computeFrame writes straight into the result.
    computeFrame(padded.data(), paddedLength, i * hopLength_ + offset, result.mel.data() + i * nMels_);
  }
  return result;
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) const {
  const auto n = static_cast<std::int64_t>(audio.size());
  // Division truncates towards zero, so audio short of the window by less than one hop still
  // yields a frame: 399 samples with window 400 and hop 160 give 1. The `index < n` test below
  // leaves the uncovered tail at zero.
  const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
  if (frames <= 0) return {};
  const std::int64_t bins = nFFT_ / 2 + 1;
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(nMels_),
                                       std::vector<float>(static_cast<std::size_t>(frames)));
  std::vector<float> frame(static_cast<std::size_t>(nFFT_));
  std::vector<float> power(static_cast<std::size_t>(bins));
  std::vector<float> workspace(fftSetup_ ? fftSetup_->workspaceSize() : 0);
  std::vector<float> bands(static_cast<std::size_t>(nMels_));
  for (std::int64_t i = 0; i < frames; ++i) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (std::int64_t j = 0; j < winLength_; ++j) {
      const std::int64_t index = i * hopLength_ + j;
      if (index < n) {
        frame[static_cast<std::size_t>(j)] =
            audio[static_cast<std::size_t>(index)] * hannWindow_[static_cast<std::size_t>(j)];
      }
    }
    std::fill(power.begin(), power.end(), 0.0f);
    if (fftSetup_) fftSetup_->power(frame.data(), power.data(), workspace.data());
    for (std::int64_t m = 0; m < nMels_; ++m) {
      const auto& row = melFilterbank_[static_cast<std::size_t>(m)];
      const std::size_t count = std::min(row.size(), power.size());
      float sum = 0.0f;
      for (std::size_t k = 0; k < count; ++k) sum += row[k] * power[k];
      bands[static_cast<std::size_t>(m)] = sum;
    }
    applyLog(bands.data());
    for (std::int64_t m = 0; m < nMels_; ++m) {
      rows[static_cast<std::size_t>(m)][static_cast<std::size_t>(i)] =
          bands[static_cast<std::size_t>(m)];
    }
  }
  Result result;
  // The rows are wrapped in one outer element; audio too short for a frame returns before this
  // with `mel` empty.
  result.mel.push_back(std::move(rows));
  result.melLength = frames;
  return result;
}

}  // namespace sonmark
