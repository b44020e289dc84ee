/*
 * Turns audio into log-mel rows and cuts a recording's rows into overlapping chunks. The front end
 * applies pre-emphasis itself and then calls the spectrogram, either once over a whole recording
 * or over a sliding buffer that grows with append() and shrinks with computeRows(). The loader
 * computes all its rows in the constructor with a temporary front end, so it never touches a
 * running stream, and next() then only copies ranges out of them.
 */
#include "Sonmark/Diarizer/Sortformer/SortformerFeatureLoader.h"

#include <algorithm>
#include <limits>

namespace sonmark {
namespace {

// The spectrogram of a contract, without its pre-emphasis (the front end applies it).
std::unique_ptr<AudioMelSpectrogram> makeSpectrogram(const SortformerMelFrontendContract& contract) {
  return std::make_unique<AudioMelSpectrogram>(
      contract.sampleRate, contract.featureCount, contract.fftLength, contract.hopLength, contract.windowLength,
      0.0f, std::max<std::int64_t>(1, contract.padTo), contract.logGuardValue,
      AudioMelSpectrogram::LogFloorMode::additive, false);
}

// Each output is the sample minus the coefficient times the sample before it; previous stands in
// for the one before the first. With previous 0.2 and coefficient 0.5, the samples 1.0, 0.5 become
// 0.9, 0.0. The destination needs room for every sample and must not overlap the audio, whose
// original values are still read.
void preEmphasise(std::span<const float> audio, float previous, float coefficient, float* destination) {
  if (audio.empty()) return;
  destination[0] = audio[0] - previous * coefficient;
  for (std::size_t k = 1; k < audio.size(); ++k) destination[k] = audio[k] - coefficient * audio[k - 1];
}

// Rounds up, as 9 / 4 to 3; meant for a value of at least 0 and a positive divisor.
std::int64_t ceilDiv(std::int64_t value, std::int64_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

// Front end

SortformerMelFrontend::SortformerMelFrontend(const SortformerMelFrontendContract& contract)
    : contract_(contract), spectrogram_(makeSpectrogram(contract)) {
  // The window sits in the middle of the FFT frame: an FFT of 512 with a window of 400 gives 56 +
  // 400 = 456.
  windowEnd_ = (contract_.fftLength - contract_.windowLength) / 2 + contract_.windowLength;
  reset();
}

std::vector<float> SortformerMelFrontend::wholeRecording(std::span<const float> audio, std::int64_t frameCount) {
  if (frameCount <= 0 || audio.empty()) return {};
  std::vector<float> emphasised(audio.size());
  preEmphasise(audio, 0.0f, contract_.preemphasis, emphasised.data());
  auto result = spectrogram_->computeFlatTransposed(emphasised, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                    frameCount);
  // Exactly frameCount rows go out, whatever number the spectrogram returned.
  result.mel.resize(static_cast<std::size_t>(frameCount * contract_.featureCount));
  // A member of a local object is not moved implicitly, so without the explicit move the rows
  // would be copied.
  return std::move(result.mel);
}

void SortformerMelFrontend::reset() {
  // The stream starts half an FFT into the first frame: centre padding.
  buffer_.assign(static_cast<std::size_t>(contract_.fftLength / 2), 0.0f);
  // With no sample before it, the first one passes unchanged, as in wholeRecording().
  lastAudioSample_ = 0.0f;
  nextRow_ = 0;
  // The leading zeros in the buffer are not counted, so a fresh stream has length 0.
  streamLength_ = 0;
  audioSamples_ = 0;
}

void SortformerMelFrontend::append(std::span<const float> samples) {
  if (samples.empty()) return;
  const std::size_t start = buffer_.size();
  buffer_.resize(start + samples.size());
  // Carrying the last sample over from the previous piece makes the result independent of where
  // the audio was split.
  preEmphasise(samples, lastAudioSample_, contract_.preemphasis, buffer_.data() + start);
  lastAudioSample_ = samples.back();
  streamLength_ += static_cast<std::int64_t>(samples.size());
  audioSamples_ += static_cast<std::int64_t>(samples.size());
}

void SortformerMelFrontend::appendPadding(std::int64_t count) {
  if (count <= 0) return;
  // The zeros bypass pre-emphasis, which would turn the first of them into a remnant of the last
  // sample. They count towards the stream length but not towards the audio samples.
  buffer_.resize(buffer_.size() + static_cast<std::size_t>(count), 0.0f);
  streamLength_ += count;
}

std::int64_t SortformerMelFrontend::availableRows() const {
  const auto length = static_cast<std::int64_t>(buffer_.size());
  // With a window end of 456 and a hop of 160, 455 buffered samples give no row, 456 give one and
  // 616 give two.
  return length < windowEnd_ ? 0 : (length - windowEnd_) / contract_.hopLength + 1;
}

std::int64_t SortformerMelFrontend::computeRows(std::int64_t maxRows, std::vector<float>& features) {
  const std::int64_t rows = std::min(maxRows, availableRows());
  if (rows < 1) return 0;
  const std::int64_t hop = contract_.hopLength;
  // The last row may have its window complete but not its whole FFT frame, so the span stops at
  // the buffer's end.
  const auto span = std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>((rows - 1) * hop + contract_.fftLength));
  auto result = spectrogram_->computeFlatTransposed(std::span<const float>(buffer_.data(), span), 0.0f,
                                                    AudioMelSpectrogram::PaddingMode::prePadded, rows);
  features.insert(features.end(), result.mel.begin(),
                  result.mel.begin() + static_cast<std::ptrdiff_t>(rows * contract_.featureCount));
  // Only the hops are dropped; the overlap stays, and the buffer starts at the next row's frame
  // again. This stays within the buffer as long as the hop is no longer than windowEnd_.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(rows * hop));
  nextRow_ += rows;
  return rows;
}

std::optional<std::int64_t> SortformerMelFrontend::streamLengthForRows(std::int64_t rowCount) const {
  if (rowCount < 1) return 0;
  // Row r's window ends windowEnd_ − fftLength / 2 samples after sample r × hop.
  std::int64_t start = 0;
  std::int64_t end = 0;
  // For a window end of 456, an FFT of 512 and a hop of 160, three rows need 320 + 200 = 520
  // samples.
  if (__builtin_mul_overflow(rowCount - 1, contract_.hopLength, &start) ||
      __builtin_add_overflow(start, windowEnd_ - contract_.fftLength / 2, &end)) {
    return std::nullopt;
  }
  return std::max<std::int64_t>(end, 0);
}

// Loader

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : SortformerFeatureLoader(config, audio, false) {}

SortformerFeatureLoader SortformerFeatureLoader::coveringEveryFrame(const SortformerConfig& config,
                                                                    std::span<const float> audio) {
  return SortformerFeatureLoader(config, audio, true);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio,
                                                 bool coverEveryFrame)
    : lc_(config.chunkLeftContext * config.subsamplingFactor),
      rc_(config.chunkRightContext * config.subsamplingFactor),
      chunkLen_(config.coreFrames()),
      melFeatures_(config.melFrontend.featureCount),
      emitsPartialTail_(config.melFrontend.family == SortformerMelFrontendContract::Family::nemotron3Diarization) {
  const auto& contract = config.melFrontend;
  const auto n = static_cast<std::int64_t>(audio.size());
  if (emitsPartialTail_) {
    featLength_ = n <= 0 ? 0 : std::min(contract.storageFrameCount(n), contract.validFrameCount(n));
    featSeqLength_ = featLength_;
    // This family also emits a last chunk that is short or lacks right context, hence the rounding
    // up.
    numChunks_ = featLength_ == 0 ? 0 : ceilDiv(featLength_, chunkLen_);
  } else {
    // Centre framing: the natural frame count of the padded signal.
    featLength_ = n <= 0 ? 0 : (n + 2 * (contract.fftLength / 2) - contract.windowLength) / contract.hopLength + 1;
    featSeqLength_ = n <= 0 ? 1 : featLength_;
    // A chunk counts only with its full right context: 200 rows, 56 of context and cores of 48
    // give 144 / 48 = 3. The lower bound catches recordings shorter than the context.
    numChunks_ = std::max<std::int64_t>(0, (featLength_ - rc_) / chunkLen_);
  }
  coreLimit_ = featLength_;
  std::int64_t rows = featLength_;
  if (coverEveryFrame && n > 0) {
    const std::int64_t frameSamples = contract.hopLength * config.subsamplingFactor;
    // For 16000 samples, a hop of 160 and a subsampling of 8, 12.5 frames round up to 13, or 104
    // rows. With cores of 48 the limit becomes 144, and 56 rows of context bring the total to 200.
    // numChunks_ keeps the value from the recording's own rows.
    const std::int64_t coveredRows = ceilDiv(n, frameSamples) * config.subsamplingFactor;
    // Whole chunks, the last one starting within the covered rows.
    coreLimit_ = (coveredRows - 1) / chunkLen_ * chunkLen_ + chunkLen_;
    rows = std::max(rows, coreLimit_ + rc_);
    featLength_ = rows;
    featSeqLength_ = rows;
  }
  SortformerMelFrontend frontend(contract);
  featSeq_ = frontend.wholeRecording(audio, rows);
}

std::optional<SortformerFeatureChunk> SortformerFeatureLoader::next() {
  endFeat_ = std::min({featLength_, coreLimit_, startFeat_ + chunkLen_});
  if (startFeat_ >= endFeat_) return std::nullopt;
  // A core without its full right context is held back, and since startFeat_ does not move, later
  // calls return nothing either.
  if (!emitsPartialTail_ && featLength_ < endFeat_ + rc_) return std::nullopt;
  SortformerFeatureChunk chunk;
  chunk.leftOffset = std::min(lc_, startFeat_);
  chunk.rightOffset = std::min(featLength_ - endFeat_, rc_);
  const std::int64_t begin = startFeat_ - chunk.leftOffset;
  const std::int64_t end = endFeat_ + chunk.rightOffset;
  chunk.chunkFeatures.assign(featSeq_.begin() + static_cast<std::ptrdiff_t>(begin * melFeatures_),
                             featSeq_.begin() + static_cast<std::ptrdiff_t>(end * melFeatures_));
  chunk.chunkLength = std::max<std::int64_t>(0, std::min(end, featSeqLength_) - begin);
  // Advances by the core alone, so neighbouring chunks share context rows. With cores of 48, left
  // context 8 and right context 56, the second chunk spans rows 40 to 151.
  startFeat_ = endFeat_;
  return chunk;
}

}  // namespace sonmark
