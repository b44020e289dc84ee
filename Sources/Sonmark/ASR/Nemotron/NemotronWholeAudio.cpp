/*
 * Runs whole recordings through the Nemotron models in one of two ways. The split path turns the
 * full audio into one mel array, cuts that into cache-aware chunks and feeds them in order, each
 * chunk reading the encoder caches that the one before it left in state_. The offline path cuts
 * the audio itself into overlapping windows, decodes each from a fresh state and merges the token
 * lists where windows overlap. Public entry points take operationMutex_; the methods ending in
 * Locked expect it to be held already.
 */
#include <algorithm>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/AsrChunkTokenMerger.h"
#include "Sonmark/ASR/Nemotron/NemotronArrayUtilities.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Sonmark/ASR/Nemotron/NemotronTiming.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {
namespace {

using ArrayMap = std::map<std::string, std::shared_ptr<MLMultiArray>>;
using NemotronArrays::createLengthArray;

// One encoder frame covers 1280 samples; windows start on frame boundaries.
constexpr int64_t kFrameSamples = 1280;

}  // namespace

// Shared by both paths

std::pair<std::shared_ptr<MLMultiArray>, int64_t> NemotronStreamingAsrManager::preprocessWholeAudio(
    std::span<const float> samples) {
  if (models_.preprocessor == nullptr) throw ASRError::notInitialized();
  // The preprocessor gets the whole recording in one call, and the length input repeats the exact
  // sample count.
  const auto output = models_.preprocessor->prediction(MLDictionaryFeatureProvider(
      ArrayMap{{"audio_signal", NemotronArrays::createAudioArray(samples)},
               {"audio_length", createLengthArray(static_cast<int64_t>(samples.size()))}}));
  auto mel = output->multiArray("processed_signal");
  if (mel == nullptr) throw ASRError::processingFailed("Preprocessor failed to produce processed_signal output");
  const int64_t frames = melFrameCount(*mel);
  // With no length output, or an empty one, every frame in the array counts as valid.
  int64_t valid = frames;
  // The stated length may exceed what the array holds; it counts only as far as the frames go.
  if (const auto length = output->multiArray("processed_signal_length"); length != nullptr && length->count() > 0) {
    // With 1500 frames in the array, a stated 1501 becomes 1500 and a negative length becomes 0.
    valid = std::clamp<int64_t>(length->int32At(0), 0, frames);
  }
  return {std::move(mel), valid};
}

// Split encoder

void NemotronStreamingAsrManager::transcribeSplitEncoder(std::span<const float> samples) {
  // The lock is held for the entire recording, so chunks from another call cannot slip in between
  // and advance the same caches.
  std::lock_guard operation(operationMutex_);
  transcribeSplitEncoderLocked(samples);
}

void NemotronStreamingAsrManager::transcribeSplitEncoderLocked(std::span<const float> samples) {
  const auto [mel, valid] = preprocessWholeAudio(samples);
  // Order matters here: each chunk's encoder input includes the caches adopted from the previous
  // chunk.
  for (const auto& chunk : NemotronCacheAwareMelChunker::makeChunks(*mel, valid, config_)) {
    processSplitEncoderMelChunkLocked(chunk);
  }
}

void NemotronStreamingAsrManager::processSplitEncoderMelChunk(const NemotronCacheAwareMelChunk& chunk) {
  std::lock_guard operation(operationMutex_);
  processSplitEncoderMelChunkLocked(chunk);
}

void NemotronStreamingAsrManager::processSplitEncoderMelChunkLocked(const NemotronCacheAwareMelChunk& chunk) {
  const auto& m = models_;
  // The first chunk goes through a separate encoder model; later chunks use the step encoder.
  const auto encoder = chunk.isFirstChunk ? m.encoderInit : m.encoderStep;
  // Decoder and joint are checked up front, although the encoder runs first, because the caches
  // move on before decoding starts. A missing model therefore fails with state_ unchanged.
  if (encoder == nullptr || m.decoder == nullptr || state_.cacheTime == nullptr || state_.cacheLen == nullptr ||
      state_.cacheChannel == nullptr || state_.hState == nullptr || state_.cState == nullptr ||
      (m.joint == nullptr && m.jointDecision == nullptr)) {
    throw ASRError::notInitialized();
  }
  const bool profiling = componentProfilingEnabled_.load();
  const StageClock chunkClock(profiling);

  MLDictionaryFeatureProvider inputs;
  inputs.set("processed_signal", MLFeatureValue(chunk.processedSignal));
  inputs.set("processed_signal_length", MLFeatureValue(createLengthArray(chunk.validMelFrames)));
  inputs.set("cache_last_time", MLFeatureValue(state_.cacheTime));
  inputs.set("cache_last_channel_len", MLFeatureValue(state_.cacheLen));
  inputs.set("cache_last_channel", MLFeatureValue(state_.cacheChannel));
  if (config_.runtimePrompt) inputs.set("prompt_vector", MLFeatureValue(createPromptVectorLocked()));
  const auto output = encoder->prediction(inputs);
  // The caches advance before decoding, so a later failure leaves them advanced.
  adoptEncoderCaches(*output);
  const auto encoded = output->multiArray("encoded");
  if (encoded == nullptr) throw ASRError::processingFailed("Encoder failed to produce encoded output");
  completeChunk(*encoded, NemotronArrays::validEncoderFrameCount(*output, *encoded), profiling, chunkClock);
}

// Offline windows

NemotronStreamingAsrManager::OfflineWindowGeometry NemotronStreamingAsrManager::offlineWindowGeometry(
    int64_t maxMelFrames) {
  // A width that is not given falls back to 1500 frames, which yields a budget of 239840 samples,
  // 187 whole encoder frames, a length of 239360, an overlap of 32000 and a stride of 207360.
  if (maxMelFrames < 1) maxMelFrames = 1500;
  OfflineWindowGeometry geometry;
  // The budget stays one mel hop below the model's width, but is at least one encoder frame so
  // that the window is never empty.
  geometry.budget = std::max<int64_t>(maxMelFrames * 160 - 160, kFrameSamples);
  const int64_t frames = geometry.budget / kFrameSamples;
  geometry.length = frames * kFrameSamples;
  // Half a window of overlap, at most 2 s, in whole frames.
  geometry.overlap = std::min<int64_t>(frames * (kFrameSamples / 2), 32000) / kFrameSamples * kFrameSamples;
  // With a one-frame window the overlap rounds down to 0 and the stride is that single frame, so
  // the loop over windows still moves forward.
  geometry.stride = std::max(geometry.length - geometry.overlap, kFrameSamples);
  return geometry;
}

void NemotronStreamingAsrManager::transcribeOffline(std::span<const float> samples, std::stop_token stop) {
  std::lock_guard operation(operationMutex_);
  transcribeOfflineLocked(samples, stop);
}

void NemotronStreamingAsrManager::transcribeOfflineLocked(std::span<const float> samples,
                                                          const std::stop_token& stop) {
  if (models_.preprocessor == nullptr || models_.encoder == nullptr) throw ASRError::notInitialized();
  const auto geometry = offlineWindowGeometry(config_.maxMelFrames);
  const auto count = static_cast<int64_t>(samples.size());
  // Audio that fits one window needs no merging, so it is decoded without a token sink.
  if (count <= geometry.length) {
    decodeOfflineWindow(samples, nullptr);
    processedChunks_.fetch_add(1);
    return;
  }

  std::vector<TokenWindow> windows;
  for (int64_t start = 0;;) {
    checkCancellation(stop);
    // The last window may be shorter than the others; it ends at the last sample.
    const int64_t end = std::min(count, start + geometry.length);
    // The division is exact because the stride is a whole number of encoder frames.
    const int64_t offset = start / kFrameSamples;
    TokenWindow window;
    // Adding the offset puts tokens of all windows on one time line, which the merge needs. With
    // the fallback geometry, the second window starts at sample 207360 and adds 162 frames.
    decodeOfflineWindow(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                        [&](int64_t token, int64_t frame) { window.push_back({token, frame + offset, 1.0f, 0}); });
    windows.push_back(std::move(window));
    if (start + geometry.length >= count) break;
    start += geometry.stride;
    if (start >= count) break;
  }
  const auto merged = AsrChunkTokenMerger::merge(windows, 16000, 2.0);
  {
    std::lock_guard lock(stateMutex_);
    // The ids are replaced after the last window has decoded and merged, so cancellation or a
    // failing window does not get this far.
    accumulatedTokenIds_.clear();
    for (const auto& token : merged) accumulatedTokenIds_.push_back(token.token);
  }
  processedChunks_.fetch_add(static_cast<int64_t>(windows.size()));
}

void NemotronStreamingAsrManager::decodeOfflineWindow(std::span<const float> samples, const TokenSink& tokenSink) {
  if (models_.preprocessor == nullptr || models_.encoder == nullptr) throw ASRError::notInitialized();
  const auto [mel, valid] = preprocessWholeAudio(samples);
  // An encoder of fixed width gets exactly that width; otherwise the input is as wide as the mel
  // array.
  const int64_t width = config_.maxMelFrames >= 1 ? config_.maxMelFrames : melFrameCount(*mel);
  // For a width of 1500 and 1200 valid frames, 1200 are copied and 1200 is the length the encoder
  // is told.
  const int64_t copied = std::min(width, valid);

  MLDictionaryFeatureProvider inputs;
  inputs.set("processed_signal", MLFeatureValue(sliceFullMel(*mel, copied, width)));
  inputs.set("processed_signal_length", MLFeatureValue(createLengthArray(copied)));
  if (config_.runtimePrompt) inputs.set("prompt_vector", MLFeatureValue(createPromptVectorLocked()));
  const auto output = models_.encoder->prediction(inputs);
  const auto encoded = output->multiArray("encoded");
  if (encoded == nullptr) throw ASRError::processingFailed("Offline encoder failed to produce encoded output");

  // Each window decodes from a fresh state of its own; the stream's state is not touched.
  auto token = static_cast<int32_t>(config_.blankIdx);
  const std::vector<int64_t> lstm{config_.decoderLayers, 1, config_.decoderHidden};
  auto h = MLMultiArray::make(lstm, MLMultiArrayDataType::float32);
  auto c = MLMultiArray::make(lstm, MLMultiArrayDataType::float32);
  decodeLoopLocked(*encoded, NemotronArrays::validEncoderFrameCount(*output, *encoded), token, h, c, false,
                   tokenSink);
}

std::shared_ptr<MLMultiArray> NemotronStreamingAsrManager::sliceFullMel(const MLMultiArray& mel, int64_t copyFrames,
                                                                        int64_t targetWidth) const {
  // The check comes before slicing because sliceMel is given the configured bin count instead of
  // the array's own.
  requireMelBins(mel, config_.melFeatures, "processed_signal");
  return NemotronCacheAwareMelChunker::sliceMel(mel, 0, copyFrames, targetWidth, config_.melFeatures);
}

}  // namespace sonmark
