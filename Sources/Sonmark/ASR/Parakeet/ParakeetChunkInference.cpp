/*
 * Carries one chunk from raw samples to tokens, and the token windows of many chunks to one
 * result. A chunk is cut and padded, then passes through preprocessor, encoder and decoder, with
 * each stage's output held in the manager under a handle that the next stage takes. Decoder state
 * runs on from chunk to chunk, so chunks have to be decoded in audio order. Timestamps leave the
 * decoder as frames of the whole audio, which lets windows be merged without further shifting.
 */
#include "Sonmark/ASR/Parakeet/ParakeetChunkInference.h"

#include <algorithm>
#include <cmath>

#include "Sonmark/ASR/AsrChunkTokenMerger.h"
#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ASR/Parakeet/TdtDecoderState.h"
#include "Sonmark/Foundation/MLArrayCache.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark::ParakeetChunkInference {
namespace {

constexpr int64_t kWindowSamples = ASRConstants::maxModelSamples;
// Sample positions are divided by this with truncation, so frame numbers are exact only when chunk
// starts and context are whole multiples of it.
constexpr int64_t kFrameSamples = ASRConstants::samplesPerEncoderFrame;

}  // namespace

std::optional<ParakeetChunkWork> makeChunkWork(const ParakeetChunkLayout& layout, int64_t totalSamples,
                                               int64_t chunkStart, int64_t chunkIndex, const SampleReader& read) {
  if (chunkStart >= totalSamples) return std::nullopt;
  const int64_t end = chunkStart + layout.contentSamples();
  const int64_t chunkEnd = std::min(end, totalSamples);
  if (chunkStart >= chunkEnd) return std::nullopt;
  ParakeetChunkWork work;
  // The first chunk has no earlier audio to borrow. With the default layout chunk 1 starts at
  // 206080 and reads from 204800, so its first 1280 samples are context.
  work.contextSamples = chunkIndex > 0 ? layout.melContextSamples : 0;
  const int64_t readStart = chunkStart - work.contextSamples;
  work.samples = read(readStart, chunkEnd - readStart);
  work.paddedSamples = work.samples;
  // `samples` keeps the real length, which later stages need to tell audio from the zeros added
  // here.
  if (static_cast<int64_t>(work.paddedSamples.size()) < kWindowSamples) {
    work.paddedSamples.resize(static_cast<std::size_t>(kWindowSamples), 0.0f);
  }
  work.chunkStart = chunkStart;
  work.chunkEnd = chunkEnd;
  // Uses the unclamped end, so a chunk that stops exactly at the end of the audio is also last.
  // With 300000 samples, chunk 1 would reach 444160; it is cut to 300000 and marked last.
  work.isLastChunk = end >= totalSamples;
  return work;
}

PreparedParakeetPreprocessorHandle preprocess(AsrManager& manager, const ParakeetChunkWork& work, bool snapshot,
                                              std::stop_token token) {
  auto input = manager.preparePreprocessorInput(work.paddedSamples, static_cast<int64_t>(work.samples.size()));
  auto audio = input->multiArray("audio_signal");
  // The pooled array has to go back on each failure from here on, including cancellation. On
  // success it is stored with the input and output instead, so it must not be returned here as
  // well.
  try {
    const auto models = manager.asrModels();
    if (!models || !models->preprocessor) throw ASRError::notInitialized();
    checkCancellation(token);
    std::shared_ptr<MLFeatureProvider> output = models->preprocessor->prediction(*input, manager.predictionOptions());
    if (snapshot) output = AsrModels::snapshotFeatureProvider(*output);
    return manager.storePreprocessorOutput({input, output, audio});
  } catch (...) {
    if (audio) sharedMLArrayCache().returnArray(audio);
    throw;
  }
}

DecoderLists decode(AsrManager& manager, const ParakeetChunkWork& work, const PreparedParakeetEncoderHandle& encoder,
                    TdtDecoderState& state, std::stop_token token) {
  const auto count = static_cast<int64_t>(work.samples.size());
  // Own samples round up so that a partly filled last frame is still decoded. For 95200 samples
  // with 1280 of context, 93920 / 1280 = 73.4 gives 74 own frames, and decoding runs from frame 1
  // up to 75. If the chunk starts at 206080, the frame offset is 204800 / 1280 = 160, which puts
  // the first own frame at 161 on the whole audio.
  const int64_t contextFrames = work.contextSamples / kFrameSamples;
  const auto ownFrames = static_cast<int64_t>(
      std::ceil(static_cast<double>(count - work.contextSamples) / static_cast<double>(kFrameSamples)));
  auto [hypothesis, encoderLength] = manager.executeMLInferenceWithTimings(
      encoder, work.paddedSamples, count, contextFrames + ownFrames, state, contextFrames, work.isLastChunk,
      (work.chunkStart - work.contextSamples) / kFrameSamples, token);
  if (hypothesis.ySequence.empty() || encoderLength <= 0) return {};
  return {std::move(hypothesis.ySequence), std::move(hypothesis.timestamps), std::move(hypothesis.tokenConfidences),
          std::move(hypothesis.tokenDurations)};
}

ChunkTranscription transcribeWithPronunciation(const ParakeetChunkWork& work, AsrManager& manager,
                                               TdtDecoderState& decoderState,
                                               const std::vector<PronunciationEmbedding>& prototypes, float threshold,
                                               const PronunciationRefiner& pronunciationRefiner,
                                               const PronunciationSwitch& pronunciationEnabled, std::stop_token token) {
  // The switch can change while the models run, so it is asked again before the scan, before the
  // refiner and once more at the end.
  const auto isOn = [&] { return !pronunciationEnabled || pronunciationEnabled(); };
  const int64_t firstFrame = work.chunkStart / kFrameSamples;

  // Outputs the recogniser still holds for this call go when a step fails.
  AsrManager::StoredOutputs stored{manager, std::nullopt, std::nullopt};

  stored.preprocessor = preprocess(manager, work, false, token);
  const auto encoder = manager.prepareParakeetEncoderOutput(*stored.preprocessor, false, token);
  stored.preprocessor.reset();  // consumed by the encoder stage
  stored.encoder = encoder;

  auto analysis = manager.pronunciationAnalysis(encoder, work, isOn() ? prototypes : std::vector<PronunciationEmbedding>{},
                                                threshold);
  checkCancellation(token);
  stored.encoder.reset();  // the decode stage consumes it, whether it succeeds or not
  auto lists = decode(manager, work, encoder, decoderState, token);

  std::vector<PronunciationWindowMatch> matches = analysis.matches;
  if (pronunciationRefiner && isOn() && analysis.features) {
    // Works on a copy, because the token window built at the end still needs the global
    // timestamps. With a first frame of 161, global frame 170 becomes 9 here.
    std::vector<int64_t> localTimestamps = lists.timestamps;
    for (auto& timestamp : localTimestamps) timestamp -= firstFrame;
    auto text = manager.convertTokensWithExistingTimings(lists.tokens, {}).first;
    auto timings = manager.createTokenTimings(lists.tokens, localTimestamps, lists.confidences, lists.durations);
    const float confidence =
        AsrManager::resultConfidence(text, lists.tokens.size(), lists.confidences, manager.logger());
    // Context is left out so that the duration agrees with the samples handed to the refiner.
    const double duration = static_cast<double>(static_cast<int64_t>(work.samples.size()) - work.contextSamples) /
                            static_cast<double>(manager.config().sampleRate);

    PronunciationChunk chunk;
    chunk.sampleOffset = work.chunkStart;
    chunk.samples.assign(work.samples.begin() + work.contextSamples, work.samples.end());
    chunk.features.hiddenSize = analysis.features->hiddenSize;
    chunk.features.frameCount = analysis.features->frameCount;
    chunk.features.values = std::move(analysis.features->values);
    // Seconds per encoder frame: 1280 samples / 16000 Hz.
    chunk.features.frameDuration = 0.08;
    chunk.result = ASRResult(std::move(text), confidence, duration, 0, std::move(timings));
    chunk.matches = analysis.matches;
    for (auto& match : chunk.matches) {
      match.frameRange.lower -= firstFrame;
      match.frameRange.upper -= firstFrame;
    }
    // The refiner's answer replaces the scan's matches completely, so an empty answer leaves none.
    // Its ranges are chunk-local and are shifted back to global frames below.
    matches = pronunciationRefiner(chunk);
    checkCancellation(token);
    for (auto& match : matches) {
      match.frameRange.lower += firstFrame;
      match.frameRange.upper += firstFrame;
    }
  }

  // Throws when the decoder's timestamps or confidences do not line up with its tokens.
  auto window = makeTokenWindow(lists);
  // Drops matches if the switch went off during decoding or refining; the tokens are kept either
  // way.
  if (pronunciationEnabled && !pronunciationEnabled()) matches.clear();
  return {std::move(window), std::move(matches)};
}

ASRResult makeResult(const AsrManager& manager, const ParakeetChunkLayout& layout,
                     const std::vector<TokenWindow>& windows, int64_t totalSamples, double processingTime) {
  // Neighbouring windows cover the same audio in their overlap, so the merger needs the overlap
  // length to reconcile tokens that both of them contain.
  auto merged = AsrChunkTokenMerger::merge(windows, layout.sampleRate, layout.overlapSeconds);
  if (merged.size() > 1) {
    // A stable sort keeps the merger's order for tokens that share a timestamp.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TokenRecord& a, const TokenRecord& b) { return a.timestamp < b.timestamp; });
  }
  // The manager's text and timing helpers take parallel lists, so entry i has to describe the same
  // token in all four.
  std::vector<int64_t> ids, timestamps, durations;
  std::vector<float> confidences;
  ids.reserve(merged.size());
  timestamps.reserve(merged.size());
  confidences.reserve(merged.size());
  durations.reserve(merged.size());
  for (const auto& record : merged) {
    ids.push_back(record.token);
    timestamps.push_back(record.timestamp);
    confidences.push_back(record.confidence);
    durations.push_back(record.duration);
  }
  auto text = manager.convertTokensWithExistingTimings(ids, {}).first;
  auto timings = manager.createTokenTimings(ids, timestamps, confidences, durations);
  const float confidence = AsrManager::resultConfidence(text, ids.size(), confidences, manager.logger());
  // Measured from the audio length, not from the last token, so trailing silence counts: 300000
  // samples at 16000 Hz give 18.75 seconds.
  const double duration = static_cast<double>(totalSamples) / static_cast<double>(manager.config().sampleRate);
  return ASRResult(std::move(text), confidence, duration, processingTime, std::move(timings));
}

}  // namespace sonmark::ParakeetChunkInference
