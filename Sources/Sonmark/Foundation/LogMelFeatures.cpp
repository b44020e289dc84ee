#include "Sonmark/Foundation/LogMelFeatures.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sonmark {

// Forward DFT of a real frame, giving the power of bins 0 … n/2. Powers of two use a
// radix-2 transform of half length on the even/odd samples packed as one complex signal;
// other lengths a direct transform over a table of roots.
class AudioMelSpectrogram::Transform {
 public:
  explicit Transform(std::int64_t n) : n_(n) {
    const bool powerOfTwo = n >= 4 && (n & (n - 1)) == 0;
    if (powerOfTwo) {
      half_ = n / 2;
      for (std::int64_t bits = half_; bits > 1; bits >>= 1) ++log2Half_;
      bitReverse_.resize(static_cast<std::size_t>(half_));
      for (std::int64_t i = 0; i < half_; ++i) {
        std::int64_t r = 0;
        for (int b = 0; b < log2Half_; ++b) r |= ((i >> b) & 1) << (log2Half_ - 1 - b);
        bitReverse_[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(r);
      }
      // Twiddles stage after stage, contiguous so the butterflies vectorise.
      for (std::int64_t length = 2; length <= half_; length <<= 1) {
        for (std::int64_t j = 0; j < length / 2; ++j) {
          const double angle = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(length);
          stageCos_.push_back(static_cast<float>(std::cos(angle)));
          stageSin_.push_back(static_cast<float>(std::sin(angle)));
        }
      }
      for (std::int64_t k = 0; k <= half_; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        splitCos_.push_back(static_cast<float>(std::cos(angle)));
        splitSin_.push_back(static_cast<float>(std::sin(angle)));
      }
    } else {
      for (std::int64_t m = 0; m < n; ++m) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n);
        rootCos_.push_back(static_cast<float>(std::cos(angle)));
        rootSin_.push_back(static_cast<float>(std::sin(angle)));
      }
    }
  }

  std::size_t workspaceSize() const { return static_cast<std::size_t>(half_ > 0 ? 2 * half_ : 0); }

  void power(const float* frame, float* power, float* workspace) const {
    if (half_ > 0) {
      powerRadix2(frame, power, workspace);
    } else {
      powerDirect(frame, power);
    }
  }

 private:
  // The two halves never overlap; saying so lets the loop run on vector registers.
  static void butterflies(float* __restrict ar, float* __restrict ai, float* __restrict br,
                          float* __restrict bi, const float* __restrict wc,
                          const float* __restrict ws, std::int64_t count) {
    for (std::int64_t j = 0; j < count; ++j) {
      const float tr = br[j] * wc[j] - bi[j] * ws[j];
      const float ti = br[j] * ws[j] + bi[j] * wc[j];
      br[j] = ar[j] - tr;
      bi[j] = ai[j] - ti;
      ar[j] = ar[j] + tr;
      ai[j] = ai[j] + ti;
    }
  }

  void powerRadix2(const float* x, float* power, float* workspace) const {
    const std::int64_t m = half_;
    float* re = workspace;
    float* im = workspace + m;
    for (std::int64_t i = 0; i < m; ++i) {
      const std::uint32_t r = bitReverse_[static_cast<std::size_t>(i)];
      re[r] = x[2 * i];
      im[r] = x[2 * i + 1];
    }
    const float* wc = stageCos_.data();
    const float* ws = stageSin_.data();
    std::int64_t length = 2;
    if (m >= 4) {
      // The first two stages together: their twiddles are 1 and -i, so no multiplications.
      for (std::int64_t start = 0; start < m; start += 4) {
        float* r = re + start;
        float* i = im + start;
        const float t0r = r[0] + r[1], t0i = i[0] + i[1];
        const float t1r = r[0] - r[1], t1i = i[0] - i[1];
        const float t2r = r[2] + r[3], t2i = i[2] + i[3];
        const float t3r = r[2] - r[3], t3i = i[2] - i[3];
        r[0] = t0r + t2r;
        i[0] = t0i + t2i;
        r[2] = t0r - t2r;
        i[2] = t0i - t2i;
        r[1] = t1r + t3i;
        i[1] = t1i - t3r;
        r[3] = t1r - t3i;
        i[3] = t1i + t3r;
      }
      wc += 3;
      ws += 3;
      length = 8;
    }
    for (; length <= m; length <<= 1) {
      const std::int64_t halfLength = length / 2;
      for (std::int64_t start = 0; start < m; start += length) {
        butterflies(re + start, im + start, re + start + halfLength, im + start + halfLength, wc,
                    ws, halfLength);
      }
      wc += halfLength;
      ws += halfLength;
    }
    untangle(re, im, splitCos_.data(), splitSin_.data(), power, m);
  }

  // From the half-length transform Z of the packed signal to the power of X:
  // X_k = E_k + W^k O_k with E_k = (Z_k + conj Z_(m-k)) / 2 and O_k = (Z_k - conj Z_(m-k)) / 2i.
  static void untangle(const float* __restrict re, const float* __restrict im,
                       const float* __restrict wc, const float* __restrict ws,
                       float* __restrict power, std::int64_t m) {
    // Bins 0 and m see Z_0 alone and are real.
    const float first = re[0] + im[0];
    const float last = re[0] - im[0];
    power[0] = first * first;
    power[m] = last * last;
    for (std::int64_t k = 1; k < m; ++k) {
      const float zr = re[k], zi = im[k];
      const float cr = re[m - k], ci = -im[m - k];
      const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
      const float orr = 0.5f * (zi - ci), oi = -0.5f * (zr - cr);
      const float xr = er + (orr * wc[k] - oi * ws[k]);
      const float xi = ei + (orr * ws[k] + oi * wc[k]);
      power[k] = xr * xr + xi * xi;
    }
  }

  void powerDirect(const float* x, float* power) const {
    const std::int64_t n = n_;
    for (std::int64_t k = 0; k <= n / 2; ++k) {
      float sr = 0.0f, si = 0.0f;
      std::int64_t index = 0;
      for (std::int64_t j = 0; j < n; ++j) {
        sr += x[j] * rootCos_[static_cast<std::size_t>(index)];
        si += x[j] * rootSin_[static_cast<std::size_t>(index)];
        index += k;
        if (index >= n) index -= n;
      }
      power[k] = sr * sr + si * si;
    }
  }

  std::int64_t n_;
  std::int64_t half_ = 0;
  int log2Half_ = 0;
  std::vector<std::uint32_t> bitReverse_;
  std::vector<float> stageCos_, stageSin_, splitCos_, splitSin_, rootCos_, rootSin_;
};

namespace {

constexpr float kTwoPi = 6.283185f;
constexpr float kFSp = 200.0f / 3.0f;
constexpr float kMinLogHz = 1000.0f;
constexpr float kMinLogMel = kMinLogHz / kFSp;
constexpr float kLogStep = 0.068751775f;

float hzToMel(float hz) {
  return hz >= kMinLogHz ? kMinLogMel + std::log(hz / kMinLogHz) / kLogStep : hz / kFSp;
}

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
  if (hopLength < 1 || nFFT < 0 || nMels < 0 || winLength < 0 || winLength > nFFT) {
    throw std::invalid_argument(
        "AudioMelSpectrogram: needs hopLength >= 1 and 0 <= winLength <= nFFT, nMels >= 0");
  }
  hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
  melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
  const std::int64_t bins = nFFT_ / 2 + 1;
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_ * bins));
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    std::int64_t first = 0, last = 0;
    for (std::int64_t k = 0; k < bins; ++k) {
      if (row[static_cast<std::size_t>(k)] != 0.0f) {
        if (last == 0) first = k;
        last = k + 1;
      }
    }
    bandFirst_.push_back(first);
    bandLast_.push_back(last);
  }
  if (nFFT_ > 0) fftSetup_ = std::make_unique<Transform>(nFFT_);
  frame_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
  powerSpec_.assign(static_cast<std::size_t>(bins), 0.0f);
  workspace_.assign(fftSetup_ ? fftSetup_->workspaceSize() : 0, 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::createHannWindow(std::int64_t length, bool periodic) {
  if (length <= 0) return {};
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
    const float enorm = 2.0f / (right - left);
    auto& row = filterbank[static_cast<std::size_t>(m)];
    for (std::int64_t k = 0; k < bins; ++k) {
      const float f = frequencies[static_cast<std::size_t>(k)];
      float weight = 0.0f;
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

void AudioMelSpectrogram::preEmphasise(std::span<const float> audio, float lastAudioSample,
                                       float* destination) const {
  if (audio.empty()) return;
  const float p = preemph_;
  destination[0] = audio[0] - lastAudioSample * p;
  for (std::size_t k = 1; k < audio.size(); ++k) destination[k] = audio[k] - p * audio[k - 1];
}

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
  const std::int64_t offset = (nFFT_ - winLength_) / 2;
  // Only the window's span is ever written; the bins outside it stay zero from construction.
  float* windowed = frame_.data() + offset;
  const std::int64_t available = std::min(paddedLength - start, winLength_);
  const std::int64_t g = std::max<std::int64_t>(available, 0);
  const float* window = hannWindow_.data();
  const float* source = padded + (g > 0 ? start : 0);
  for (std::int64_t j = 0; j < g; ++j) windowed[j] = source[j] * window[j];
  std::fill(windowed + g, windowed + winLength_, 0.0f);

  if (fftSetup_) fftSetup_->power(frame_.data(), powerSpec_.data(), workspace_.data());

  const std::int64_t bins = nFFT_ / 2 + 1;
  const float* power = powerSpec_.data();
  for (std::int64_t m = 0; m < nMels_; ++m) {
    const float* weights = melFilterbankFlat_.data() + m * bins;
    float sum = 0.0f;
    for (std::int64_t k = bandFirst_[static_cast<std::size_t>(m)];
         k < bandLast_[static_cast<std::size_t>(m)]; ++k) {
      sum += weights[k] * power[k];
    }
    bands[m] = sum;
  }
  applyLog(bands);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::emptyResult() const {
  return FlatResult{std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                 float lastAudioSample) {
  const auto n = static_cast<std::int64_t>(audio.size());
  const std::int64_t h = nFFT_ / 2;
  const std::int64_t paddedLength = n + 2 * h;
  const std::int64_t melLength = (paddedLength - winLength_) / hopLength_ + 1;
  if (melLength <= 0 || audio.empty()) return emptyResult();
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
      result.mel[static_cast<std::size_t>(m * numFrames + i)] = bands[static_cast<std::size_t>(m)];
    }
  }
  return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
    std::optional<std::int64_t> expectedFrameCount) {
  const auto n = static_cast<std::int64_t>(audio.size());
  const std::int64_t computed =
      paddingMode == PaddingMode::center
          ? (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1
          : std::max<std::int64_t>((n - nFFT_) / hopLength_ + 1, 0);
  const std::int64_t frames = expectedFrameCount.value_or(computed);
  if (frames <= 0 || audio.empty()) return emptyResult();
  const std::int64_t numFrames = padTo_ * ((frames + padTo_ - 1) / padTo_);

  const std::int64_t h = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  const std::int64_t paddedLength = n + 2 * h;
  std::vector<float> padded(static_cast<std::size_t>(paddedLength), 0.0f);
  if (preemph_ != 0.0f) {
    preEmphasise(audio, lastAudioSample, padded.data() + h);
  } else {
    std::copy(audio.begin(), audio.end(), padded.begin() + h);
  }

  FlatResult result{std::vector<float>(static_cast<std::size_t>(numFrames * nMels_), 0.0f), frames,
                    numFrames};
  const std::int64_t offset = (nFFT_ - winLength_) / 2;
  for (std::int64_t i = 0; i < frames; ++i) {
    computeFrame(padded.data(), paddedLength, i * hopLength_ + offset, result.mel.data() + i * nMels_);
  }
  return result;
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) const {
  const auto n = static_cast<std::int64_t>(audio.size());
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
  result.mel.push_back(std::move(rows));
  result.melLength = frames;
  return result;
}

}  // namespace sonmark
