// The recogniser's pronunciation hooks: encoder frames of a stored encoder output, per-chunk
// analysis against prototypes, and the embedding of a reference recording.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/ChunkProcessor.h"
#include "Sonmark/ASR/Parakeet/EncoderFrameView.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {

namespace {

constexpr std::int64_t kSamplesPerFrame = 1280;
constexpr std::int64_t kWindowSamples = 240000;

// Rounds up, so a partly filled last frame counts: 1280 samples give 1 frame, 1281 give 2, and 0
// give 0.
std::int64_t framesCovering(std::int64_t samples) {
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / static_cast<double>(kSamplesPerFrame)));
}

}  // namespace

// Copies the frames that belong to the audio itself out of an encoder output, leaving out leading
// context and trailing padding. Returns nullopt when no frame is left.
std::optional<EncoderFeatureSequence> AsrManager::encoderFeatures(const std::shared_ptr<MLMultiArray>& encoder,
                                                                  int64_t validLength, int64_t hiddenSize,
                                                                  int64_t actualAudioFrames,
                                                                  int64_t contextFrameAdjustment,
                                                                  int64_t globalFrameOffset) {
  const auto start = std::chrono::steady_clock::now();
  EncoderFrameView view(encoder, validLength, hiddenSize);
  // Clamping keeps the start inside the view. With 188 frames in the view, an adjustment of 25 and
  // 200 audio frames, first is 25 and count is min(163, 200) = 163.
  const int64_t first = std::clamp<int64_t>(contextFrameAdjustment, 0, view.count());
  const int64_t count = std::min(view.count() - first, std::max<int64_t>(actualAudioFrames, 0));
  if (count < 1) return std::nullopt;
  EncoderFeatureSequence sequence;
  sequence.hiddenSize = view.hiddenSize();
  sequence.frameCount = count;
  // 1280 / 16000 gives 0.08 seconds per frame.
  sequence.frameDuration = static_cast<double>(kSamplesPerFrame) / 16000.0;
  sequence.globalFrameOffset = globalFrameOffset;
  sequence.values.assign(static_cast<std::size_t>(view.hiddenSize() * count), 0.0f);
  // Frames are stored one after another without gaps, so value h of frame i sits at i * hiddenSize
  // + h.
  for (int64_t i = 0; i < count; ++i) view.copyFrame(first + i, sequence.values.data() + i * view.hiddenSize(), 1);
  const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  sequence.captureMicroseconds = static_cast<int64_t>(std::llround(elapsed));
  return sequence;
}

// Looks up a prepared encoder output by handle and extracts its frames without removing the entry.
// An unknown handle or a missing array throws, while an output with no usable frames gives
// nullopt.
std::optional<EncoderFeatureSequence> AsrManager::pronunciationFeatures(
    const PreparedParakeetEncoderHandle& preparedEncoder, int64_t actualAudioFrames, int64_t contextFrameAdjustment,
    int64_t globalFrameOffset) {
  std::shared_ptr<MLFeatureProvider> output;
  {
    // The lock covers just the lookup. The shared pointer taken inside keeps the output alive
    // during the copy, even if the entry is removed meanwhile.
    std::lock_guard lock(mutex_);
    const auto found = preparedEncoderOutputs_.find(preparedEncoder.id);
    if (found == preparedEncoderOutputs_.end()) {
      throw ASRError::processingFailed("Prepared pronunciation output is unavailable");
    }
    output = found->second.encoderOutput;  // left stored for the decoder
  }
  const auto encoder = output ? output->multiArray("encoder") : nullptr;
  if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
  const auto length = output->multiArray("encoder_length");
  if (!length) throw ASRError::processingFailed("Invalid encoder length");
  return encoderFeatures(encoder, static_cast<int64_t>(length->doubleAt(0)), config_.encoderHiddenSize,
                         actualAudioFrames, contextFrameAdjustment, globalFrameOffset);
}

AsrManager::PronunciationAnalysis AsrManager::pronunciationAnalysis(const PreparedParakeetEncoderHandle& preparedEncoder,
                                                                    const ParakeetChunkWork& work,
                                                                    const std::vector<PronunciationEmbedding>& prototypes,
                                                                    float threshold) {
  // With no prototypes the handle is not even looked up, so an unknown one raises no error here.
  if (prototypes.empty()) return {};
  // A chunk starts with contextSamples of earlier audio that must not be matched again. For 240000
  // samples with 32000 of context, 208000 are the chunk's own: 163 frames, read from encoder frame
  // 25 onwards.
  const int64_t ownSamples = static_cast<int64_t>(work.samples.size()) - work.contextSamples;
  auto features = pronunciationFeatures(preparedEncoder, framesCovering(ownSamples),
                                        work.contextSamples / kSamplesPerFrame, work.chunkStart / kSamplesPerFrame);
  if (!features) return {};
  PronunciationAnalysis analysis;
  const auto perPrototype =
      PronunciationEmbeddingMatcher::allMatches(prototypes, *features, threshold, std::nullopt, 1);
  for (std::size_t p = 0; p < perPrototype.size(); ++p) {
    for (const auto& match : perPrototype[p]) {
      // Match ranges count from the first copied frame. Adding the global offset places them in
      // the whole recording, so 3 to 9 with an offset of 100 becomes 103 to 109.
      analysis.matches.push_back({static_cast<int64_t>(p), match.score,
                                  {match.frameRange.lower + features->globalFrameOffset,
                                   match.frameRange.upper + features->globalFrameOffset}});
    }
  }
  // Moved last, because the loop above still reads the offset from features.
  analysis.features = std::move(features);
  return analysis;
}

// Runs one short recording through the preprocessor and encoder, then embeds the frames under the
// focal range. Positions are in samples, with focalEnd exclusive, and the recording must fit one
// window.
PronunciationEmbedding AsrManager::pronunciationEmbedding(std::span<const float> audioSamples, int64_t focalStart,
                                                          int64_t focalEnd, std::stop_token token) {
  const auto count = static_cast<int64_t>(audioSamples.size());
  const bool finite = std::all_of(audioSamples.begin(), audioSamples.end(), [](float x) { return std::isfinite(x); });
  // Non-finite samples are refused here, before they reach a model. The focal range must be
  // non-empty and lie inside the unpadded audio.
  if (count < 1 || count > kWindowSamples || !finite || focalStart >= focalEnd || focalStart < 0 || focalEnd > count) {
    throw ASRError::processingFailed("Invalid original pronunciation audio or focal range");
  }
  checkCancellation(token);
  std::vector<float> padded(audioSamples.begin(), audioSamples.end());
  // The preprocessor gets a full window, with the true length passed beside it. The later
  // framesCovering(count) keeps the zero padding out of the features.
  padded.resize(static_cast<std::size_t>(kWindowSamples), 0.0f);

  // Whatever this call stores is gone again when it returns or fails.
  StoredOutputs stored{*this, std::nullopt, std::nullopt};

  stored.preprocessor = preparePreprocessorOutput(padded, count, token);
  checkCancellation(token);
  // Exchanging empties the guard's slot, so from here on the guard no longer holds the
  // preprocessor handle.
  const auto preprocessed = *std::exchange(stored.preprocessor, std::nullopt);
  stored.encoder = prepareParakeetEncoderOutput(preprocessed, false, token);
  checkCancellation(token);
  const auto features = pronunciationFeatures(*stored.encoder, framesCovering(count), 0, 0);
  if (!features) throw ASRError::processingFailed("Original pronunciation has no encoder frames");
  // The start rounds down and the end rounds up, so partly touched frames are included: samples
  // 2000 to 4000 give frames 1 to 4, upper end excluded. The cap applies when the encoder returned
  // fewer frames than the audio covers.
  const FrameRange focal{focalStart / kSamplesPerFrame, std::min(framesCovering(focalEnd), features->frameCount)};
  std::optional<PronunciationEmbedding> embedding;
  // The cap can push the upper end down to or below the lower one. The embedding then stays empty
  // and the check below throws.
  if (focal.lower < focal.upper) embedding = PronunciationEmbeddingMatcher::embedding(*features, focal);
  if (!embedding) throw ASRError::processingFailed("Original pronunciation has no usable focal embedding");
  // The slot is emptied before the discard, so the guard does not handle the same output again on
  // return.
  discardParakeetEncoderOutput(*std::exchange(stored.encoder, std::nullopt));
  checkCancellation(token);
  return *embedding;
}

}  // namespace sonmark
