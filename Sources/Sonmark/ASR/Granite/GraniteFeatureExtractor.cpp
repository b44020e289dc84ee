/*
 * Turns the samples of one audio window into the feature array and attention mask of a Granite
 * model. The constructor checks the manifest, loads the mel filters and sizes the buffers. For
 * each window, makeWindow pads the audio into a scratch buffer, has computeMelFrame write one
 * log-mel row per frame, and then scales all rows against the loudest value found. These steps
 * must run in that order, since each reads the scratch data left by the one before.
 */
#include "Sonmark/ASR/Granite/GraniteFeatureExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace {

constexpr float kTwoPi = 6.2831855f;
// Keeps log10 away from zero energy, so silence gives -10 instead of minus infinity.
constexpr float kPowerFloor = 1e-10f;

std::string bytesText(uint64_t count) { return std::to_string(count); }

}  // namespace

// Returns its argument so that the check can run inside the constructor's first initialiser,
// before any size is derived from the manifest.
const GraniteAsrManifest& GraniteFeatureExtractor::validated(const GraniteAsrManifest& manifest) {
  const auto refuse = [](const std::string& what) { throw GraniteAsrError::invalidAudio(what); };
  if (manifest.hopLength < 1) refuse("Granite hop_length must be at least 1, got " + std::to_string(manifest.hopLength));
  if (manifest.nFFT < 1) refuse("Granite n_fft must be at least 1, got " + std::to_string(manifest.nFFT));
  if (manifest.nMels < 1) refuse("Granite n_mels must be at least 1, got " + std::to_string(manifest.nMels));
  if (manifest.winLength < 0 || manifest.winLength > manifest.nFFT) {
    refuse("Granite win_length " + std::to_string(manifest.winLength) + " must lie between 0 and n_fft " +
           std::to_string(manifest.nFFT));
  }
  return manifest;
}

std::vector<float> GraniteFeatureExtractor::readFilterbank(const std::filesystem::path& modelDirectory,
                                                           const GraniteAsrManifest& manifest) {
  const std::filesystem::path file = modelDirectory / manifest.melFilters;
  // Checked so that an absurd manifest cannot wrap the product round to a small size.
  uint64_t expected = 0;
  // One weight per frequency bin and mel band, four bytes each: n_fft 512 and n_mels 80 need 257 ·
  // 80 · 4 = 82240 bytes.
  const auto bins = static_cast<uint64_t>(manifest.nFFT / 2 + 1);
  if (__builtin_mul_overflow(bins, static_cast<uint64_t>(manifest.nMels), &expected) ||
      __builtin_mul_overflow(expected, uint64_t{4}, &expected)) {
    // No file that was read can have this size, so an overflowing manifest ends in the size error
    // below.
    expected = std::numeric_limits<uint64_t>::max();
  }
  std::string bytes;
  try {
    bytes = readModelFile(file);
  } catch (const ModelFileError& error) {
    if (error.reason() == ModelFileError::Reason::missing) throw GraniteAsrError::modelNotFound(manifest.melFilters);
    if (error.reason() != ModelFileError::Reason::tooLarge) throw GraniteAsrError::invalidAudio(error.what());
    // The error_code overload keeps a failed size query from throwing in place of the intended
    // error.
    std::error_code ignored;
    throw GraniteAsrError::invalidAudio("Granite mel filter file has " +
                                        bytesText(std::filesystem::file_size(file, ignored)) +
                                        " bytes, expected " + bytesText(expected));
  }
  if (bytes.size() != expected) {
    throw GraniteAsrError::invalidAudio("Granite mel filter file has " + bytesText(bytes.size()) + " bytes, expected " +
                                        bytesText(expected));
  }
  // The size check above guarantees a multiple of four. Each float is assembled from little-endian
  // bytes, whatever the host's byte order or the buffer's alignment: 00 00 80 3F becomes
  // 0x3F800000, which is 1.0.
  std::vector<float> weights(bytes.size() / 4);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    const uint32_t bits = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    std::memcpy(&weights[i], &bits, 4);
  }
  return weights;
}

// Members are initialised in the order the class declares them, and later ones rely on earlier
// ones: the filter bank needs the bin count, and the workspace asks dft_ for its size. The offset
// centres the window in the transform; n_fft 512 with win_length 400 gives 56.
GraniteFeatureExtractor::GraniteFeatureExtractor(const std::filesystem::path& modelDirectory,
                                                 const GraniteAsrManifest& manifest)
    : manifest_(validated(manifest)),
      numFreqBins_(manifest_.nFFT / 2 + 1),
      windowOffset_((manifest_.nFFT - manifest_.winLength) / 2),
      filterbank_(readFilterbank(modelDirectory, manifest_), manifest_.nMels, numFreqBins_),
      hannWindow_(createGraniteHannWindow(manifest_.winLength)),
      dft_(static_cast<std::size_t>(manifest_.nFFT)),
      frame_(static_cast<std::size_t>(manifest_.nFFT), 0.0f),
      powerSpec_(static_cast<std::size_t>(numFreqBins_), 0.0f),
      melFrame_(static_cast<std::size_t>(manifest_.nMels), 0.0f),
      workspace_(dft_.workspaceSize(), 0.0f) {}

std::vector<float> GraniteFeatureExtractor::createGraniteHannWindow(int64_t length) {
  std::vector<float> window(static_cast<std::size_t>(std::max<int64_t>(length, 0)));
  for (int64_t i = 0; i < length; ++i) {
    // Dividing by length, not length − 1, makes the window periodic: length 4 gives 0, 0.5, 1,
    // 0.5.
    window[static_cast<std::size_t>(i)] =
        0.5f * (1.0f - std::cos((static_cast<float>(i) * kTwoPi) / static_cast<float>(length)));
  }
  return window;
}

void GraniteFeatureExtractor::makeReflectPaddedAudio(std::span<const float> audio) {
  const auto count = static_cast<int64_t>(audio.size());
  const int64_t padding = manifest_.nFFT / 2;
  const int64_t padded = count + 2 * padding;
  // The buffer only grows, so it can be longer than the current padded audio and its size must not
  // be used as the sample count.
  if (static_cast<int64_t>(paddedAudioScratch_.size()) < padded) paddedAudioScratch_.resize(static_cast<std::size_t>(padded));
  for (int64_t i = 0; i < padded; ++i) {
    int64_t j = i - padding;
    // Four samples with a padding of 2 are read as 2 1 0 1 2 3 2 1. A single sample has nothing to
    // mirror, and folding its index would never end, so it is repeated instead.
    if (count >= 2) {
      // Mirrored without repeating the edge sample, as often as the padding needs.
      while (j < 0 || j >= count) j = j < 0 ? -j : 2 * count - j - 2;
    } else {
      j = 0;
    }
    paddedAudioScratch_[static_cast<std::size_t>(i)] = audio[static_cast<std::size_t>(j)];
  }
}

float GraniteFeatureExtractor::computeMelFrame(int64_t t, int64_t paddedCount) {
  const int64_t nMels = manifest_.nMels;
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  // Padding shifts the audio by n_fft/2, which centres frame t on original sample t · hop_length.
  // With n_fft 512, win_length 400 and hop 160, frame 3 starts at padded index 536, original
  // sample 280, and is centred on 480.
  const int64_t start = t * manifest_.hopLength + windowOffset_;
  // Stops at the end of the current audio, beyond which the scratch may hold samples of an
  // earlier, longer window; the rest of the frame stays zero.
  const int64_t n = std::min(paddedCount - start, manifest_.winLength);
  for (int64_t k = 0; k < n; ++k) {
    frame_[static_cast<std::size_t>(windowOffset_ + k)] =
        paddedAudioScratch_[static_cast<std::size_t>(start + k)] * hannWindow_[static_cast<std::size_t>(k)];
  }
  dft_.power(frame_.data(), powerSpec_.data(), workspace_.data());

  float largest = -std::numeric_limits<float>::max();
  float* logMel = logMelScratch_.data() + t * nMels;
  filterbank_.apply(powerSpec_.data(), melFrame_.data());
  for (int64_t m = 0; m < nMels; ++m) {
    const float energy = melFrame_[static_cast<std::size_t>(m)];
    // The comparison is false for NaN too, so such an energy becomes the floor value.
    const float value = std::log10(energy > kPowerFloor ? energy : kPowerFloor);
    logMel[m] = value;
    largest = std::max(largest, value);
  }
  return largest;
}

GraniteFeatureWindow GraniteFeatureExtractor::makeWindow(std::span<const float> audio, int64_t windowFrames) {
  const auto count = static_cast<int64_t>(audio.size());
  if (count == 0) throw GraniteAsrError::invalidAudio("Granite audio window is empty");
  // One encoder frame takes two mel frames, thus 2 · hop_length samples: at hop 160, 16000 samples
  // give 50. Audio beyond windowFrames gets no frames of its own.
  const int64_t encoderFrames = std::min(count / (2 * manifest_.hopLength), windowFrames);
  if (encoderFrames <= 0) throw GraniteAsrError::invalidAudio("Granite audio window is shorter than one encoder frame");
  const int64_t nMels = manifest_.nMels;
  const int64_t melFrames = 2 * encoderFrames;
  if (static_cast<int64_t>(logMelScratch_.size()) < melFrames * nMels) {
    logMelScratch_.assign(static_cast<std::size_t>(melFrames * nMels), 0.0f);
  }

  makeReflectPaddedAudio(audio);
  const int64_t paddedCount = count + 2 * (manifest_.nFFT / 2);
  float maxLogMel = -std::numeric_limits<float>::max();
  // The maximum over all frames must be known before any value can be floored, hence a separate
  // pass over the scratch below.
  for (int64_t t = 0; t < melFrames; ++t) maxLogMel = std::max(maxLogMel, computeMelFrame(t, paddedCount));

  auto& features = inputFeatureCache_[windowFrames];
  if (!features) features = MLMultiArray::make({1, windowFrames, 2 * nMels}, MLMultiArrayDataType::float32);
  auto& mask = attentionMaskCache_[windowFrames];
  if (!mask) mask = MLMultiArray::make({1, windowFrames}, MLMultiArrayDataType::int32);
  float* featureValues = features->float32Pointer();
  int32_t* maskValues = mask->int32Pointer();
  // The arrays are reused, so a short window after a longer one would otherwise still show the old
  // rows and mask entries.
  std::fill(featureValues + encoderFrames * 2 * nMels, featureValues + windowFrames * 2 * nMels, 0.0f);
  std::fill(maskValues + encoderFrames, maskValues + windowFrames, 0);

  // Frames 2i and 2i + 1 are consecutive in the scratch, so row i is one block of 2·n_mels.
  const float floor = maxLogMel - 8.0f;
  const float* logMel = logMelScratch_.data();
  // With a maximum of -1 the floor is -9: a value of -12 is raised to -9 and becomes -1.25, while
  // the maximum becomes 0.75.
  for (int64_t e = 0; e < encoderFrames * 2 * nMels; ++e) featureValues[e] = std::max(logMel[e], floor) * 0.25f + 1.0f;
  std::fill(maskValues, maskValues + encoderFrames, 1);
  return {features, mask, encoderFrames, melFrames};
}

}  // namespace sonmark
