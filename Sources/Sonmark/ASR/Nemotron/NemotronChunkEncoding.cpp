/*
 * Runs a chunk of audio through the recogniser: preprocessor to mel, cached mel frames in front of
 * the new ones, encoder, then a token loop over the encoded frames. processChunk takes
 * operationMutex_ and the path is picked by model layout; the chunk functions below it count on
 * that lock. Between chunks state_ carries the mel tail, the encoder caches, the last token and
 * the decoder's h and c. The mel tail is replaced only after the encoder input was built from the
 * old one. stateMutex_ separately guards the token list during appending and reporting.
 */
#include <algorithm>
#include <limits>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Nemotron/NemotronArrayUtilities.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Sonmark/ASR/Nemotron/NemotronTiming.h"

namespace sonmark {
namespace {

using ArrayMap = std::map<std::string, std::shared_ptr<MLMultiArray>>;
using NemotronArrays::adoptOutput;
using NemotronArrays::createLengthArray;

}  // namespace

// Mel inputs

std::shared_ptr<MLMultiArray> NemotronStreamingAsrManager::prependMelCache(const MLMultiArray& mel) const {
  // The input holds cached frames from 0 and new frames from preEncodeCache on. With a total of 65
  // and a cache of 9, for example, at most 56 new frames fit. Without a cached mel the front stays
  // as the array was made.
  const int64_t features = config_.melFeatures;
  const int64_t total = config_.totalMelFrames;
  const int64_t cache = config_.preEncodeCache;
  requireMelBins(mel, features, "mel");
  auto input = MLMultiArray::make({1, features, total}, MLMultiArrayDataType::float32);
  if (state_.melCache != nullptr) {
    copyMelFrames(*state_.melCache, 0, *input, 0, std::min(melFrameCount(*state_.melCache), total), features,
                  "mel cache");
  }
  copyMelFrames(mel, 0, *input, cache, std::min(total - cache, melFrameCount(mel)), features, "mel");
  return input;
}

std::shared_ptr<MLMultiArray> NemotronStreamingAsrManager::extractMelCache(const MLMultiArray& mel) const {
  // The preprocessor output it is taken from, by the interface of the layout.
  const bool legacy = config_.modelLayout == NemotronModelLayout::legacy ||
                      config_.modelLayout == NemotronModelLayout::offlineEncoder;
  const char* name = legacy ? "mel" : "processed_signal";
  requireMelBins(mel, config_.melFeatures, name);
  const int64_t frames = melFrameCount(mel);
  // The tail is what the next chunk needs in front of it: from 56 frames with a cache of 9, frames
  // 47 to 55 are kept. A mel shorter than the cache is kept whole.
  const int64_t kept = std::min(frames, config_.preEncodeCache);
  auto cache = MLMultiArray::make({1, config_.melFeatures, kept}, MLMultiArrayDataType::float32);
  copyMelFrames(mel, frames - kept, *cache, 0, kept, config_.melFeatures, name);
  return cache;
}

std::shared_ptr<MLMultiArray> NemotronStreamingAsrManager::buildSingleEncoderMelInput(
    const MLMultiArray& mel, std::optional<int64_t> totalMelFrames, std::optional<int64_t> preEncodeCache) const {
  const int64_t features = config_.melFeatures;
  const int64_t total = totalMelFrames.value_or(config_.totalMelFrames);
  // Capping the cache at total keeps total - cache from going negative below.
  const int64_t cache = std::min(preEncodeCache.value_or(config_.preEncodeCache), total);
  requireMelBins(mel, features, "processed_signal");
  auto input = MLMultiArray::make({1, features, total}, MLMultiArrayDataType::float32);
  if (state_.melCache != nullptr) {
    copyMelFrames(*state_.melCache, 0, *input, 0, std::min(cache, melFrameCount(*state_.melCache)), features,
                  "mel cache");
  }
  // A preprocessor output longer than one chunk is cut here, so the encoder gets at most
  // chunkMelFrames new frames.
  const int64_t frames = std::min(melFrameCount(mel), config_.chunkMelFrames);
  copyMelFrames(mel, 0, *input, cache, std::min(total - cache, frames), features, "processed_signal");
  return input;
}

// Prompt vector

std::shared_ptr<MLMultiArray> NemotronStreamingAsrManager::createPromptVector() {
  // This is for callers that do not hold operationMutex_; processSingleEncoderChunk already runs
  // under it and calls the Locked form.
  std::lock_guard operation(operationMutex_);
  return createPromptVectorLocked();
}

std::shared_ptr<MLMultiArray> NemotronStreamingAsrManager::createPromptVectorLocked() {
  // The cached vector is returned without looking at the language, so a change of
  // activeTargetLanguage_ shows only once promptVectorCache_ is cleared.
  if (promptVectorCache_ != nullptr) return promptVectorCache_;
  // The active language goes before the configured one, and "auto" is the last resort; it too has
  // to be in the dictionary.
  const std::string language = activeTargetLanguage_.value_or(config_.targetLang.value_or("auto"));
  const auto found = config_.promptDictionary.find(language);
  if (found == config_.promptDictionary.end()) {
    config_.throwUnknownPromptLanguage(language);
  }
  const int64_t index = found->second;
  if (index < 0 || index >= config_.numPrompts) {
    throw ASRError::processingFailed("Prompt index " + std::to_string(index) + " for '" + language +
                                     "' is outside num_prompts=" + std::to_string(config_.numPrompts));
  }
  auto vector = MLMultiArray::make({1, config_.numPrompts}, MLMultiArrayDataType::float32);
  // The vector is one-hot: with 4 prompts, index 2 gives 0, 0, 1, 0. The range check above keeps
  // the write inside the array.
  vector->float32Pointer()[index] = 1.0f;
  promptVectorCache_ = vector;
  return vector;
}

// Tokens and the partial transcript

void NemotronStreamingAsrManager::appendToken(int64_t token) {
  std::lock_guard lock(stateMutex_);
  accumulatedTokenIds_.push_back(token);
}

// The whole transcript so far is decoded anew, not just the latest tokens.
void NemotronStreamingAsrManager::reportPartialTranscript(bool skipSpecialTokens) {
  TranscriptCallback callback;
  std::string text;
  {
    std::lock_guard lock(stateMutex_);
    if (!partialCallback_ || tokenizer_ == nullptr || accumulatedTokenIds_.empty()) return;
    callback = partialCallback_;
    text = tokenizer_->decode(accumulatedTokenIds_, skipSpecialTokens);
  }
  // The call uses copies after stateMutex_ is released, so a callback that reaches code taking
  // stateMutex_ does not deadlock on it.
  callback(text);
}

// Chunks

void NemotronStreamingAsrManager::processChunk(std::span<const float> samples) {
  std::lock_guard operation(operationMutex_);
  processChunkLocked(samples);
}

void NemotronStreamingAsrManager::processChunkLocked(std::span<const float> samples) {
  // These two layouts share input and output names; other layouts, offlineEncoder among them, take
  // the legacy path.
  if (config_.modelLayout == NemotronModelLayout::singleEncoder ||
      config_.modelLayout == NemotronModelLayout::splitEncoder) {
    processSingleEncoderChunk(samples);
  } else {
    processLegacyChunk(samples);
  }
}

void NemotronStreamingAsrManager::processLegacyChunk(std::span<const float> samples) {
  const auto& m = models_;
  if (m.preprocessor == nullptr || m.encoder == nullptr || m.decoder == nullptr || m.joint == nullptr ||
      state_.cacheChannel == nullptr || state_.cacheTime == nullptr || state_.cacheLen == nullptr ||
      state_.hState == nullptr || state_.cState == nullptr) {
    throw ASRError::notInitialized();
  }
  // The loop changes these copies; they go back to state_ after the last frame, so a failure
  // midway leaves token, h and c as the previous chunk left them.
  int32_t token = state_.lastToken;
  auto h = state_.hState;
  auto c = state_.cState;

  const auto preprocessed = m.preprocessor->prediction(MLDictionaryFeatureProvider(
      ArrayMap{{"audio", NemotronArrays::createAudioArray(samples)},
               {"audio_length", createLengthArray(static_cast<int64_t>(samples.size()))}}));
  const auto mel = preprocessed->multiArray("mel");
  if (mel == nullptr) throw ASRError::processingFailed("Preprocessor failed to produce mel output");

  // The mel length given is that of the full input, cached and padded frames included.
  const auto encoderOutput = m.encoder->prediction(MLDictionaryFeatureProvider(
      ArrayMap{{"mel", prependMelCache(*mel)},
               {"mel_length", createLengthArray(config_.totalMelFrames)},
               {"cache_channel", state_.cacheChannel},
               {"cache_time", state_.cacheTime},
               {"cache_len", state_.cacheLen}}));
  adoptOutput(*encoderOutput, "cache_channel_out", state_.cacheChannel);
  adoptOutput(*encoderOutput, "cache_time_out", state_.cacheTime);
  adoptOutput(*encoderOutput, "cache_len_out", state_.cacheLen);
  const auto encoded = encoderOutput->multiArray("encoded");
  if (encoded == nullptr) throw ASRError::processingFailed("Encoder failed to produce output");
  // This has to come after prependMelCache, which still reads the previous chunk's tail; replaced
  // earlier, the input would start with this chunk's own last frames.
  state_.melCache = extractMelCache(*mel);

  // The legacy loop: fresh inputs per call, the joint on logits, and no decoder-output cache.
  const int64_t frames = melFrameCount(*encoded);
  const auto blank = static_cast<int64_t>(config_.blankIdx);
  bool emitted = false;
  for (int64_t t = 0; t < frames; ++t) {
    const auto step = NemotronArrays::extractEncoderStep(*encoded, t);
    // A frame may give several tokens, and a blank ends it. The limit of 10 keeps a joint that
    // gives no blank from holding the loop on one frame.
    for (int symbols = 0; symbols < 10; ++symbols) {
      auto tokenArray = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
      tokenArray->int32Pointer()[0] = token;
      const auto decoded = m.decoder->prediction(MLDictionaryFeatureProvider(ArrayMap{
          {"token", tokenArray}, {"token_length", createLengthArray(1)}, {"h_in", h}, {"c_in", c}}));
      const auto decoderOut = decoded->multiArray("decoder_out");
      auto hOut = decoded->multiArray("h_out");
      auto cOut = decoded->multiArray("c_out");
      if (decoderOut == nullptr || hOut == nullptr || cOut == nullptr) {
        throw ASRError::processingFailed("Decoder failed");
      }
      const auto joined = m.joint->prediction(MLDictionaryFeatureProvider(
          ArrayMap{{"encoder", step}, {"decoder", NemotronArrays::sliceDecoderOutput(*decoderOut)}}));
      const auto logits = joined->multiArray("logits");
      if (logits == nullptr) throw ASRError::processingFailed("Joint failed");
      const int64_t k = NemotronArrays::argMax(*logits);
      // A blank leaves token, h and c alone. If a frame gives 5, 7, blank, the next frame starts
      // from token 7 and the state produced by feeding 5, so 7 is fed to the decoder again.
      if (k == blank) break;
      // The token is fed back to the decoder as int32, so a larger index is refused rather than
      // truncated.
      if (k > std::numeric_limits<int32_t>::max()) {
        throw ASRError::processingFailed("Joint output \"logits\" holds a token outside 32 bits");
      }
      appendToken(k);
      emitted = true;
      token = static_cast<int32_t>(k);
      h = std::move(hOut);
      c = std::move(cOut);
    }
  }
  state_.lastToken = token;
  state_.hState = std::move(h);
  state_.cState = std::move(c);
  // Special tokens stay in the text on this path, and a chunk without a new token reports nothing.
  if (emitted) reportPartialTranscript(false);
  processedChunks_.fetch_add(1);
}

void NemotronStreamingAsrManager::processSingleEncoderChunk(std::span<const float> samples) {
  // The count rises when a chunk completes, so after a failed first chunk the next one still
  // counts as the first.
  const bool firstChunk = processedChunks_.load() == 0;
  const auto& m = models_;
  std::shared_ptr<MLModel> encoder;
  if (config_.modelLayout == NemotronModelLayout::splitEncoder) {
    // Both encoders are demanded from the start, so a missing step encoder fails on the first
    // chunk and not on the second.
    if (m.encoderInit == nullptr || m.encoderStep == nullptr) throw ASRError::notInitialized();
    encoder = firstChunk ? m.encoderInit : m.encoderStep;
  } else {
    encoder = m.encoder;
  }
  // Either joint or jointDecision is enough here. cacheChannel is checked further down, as a
  // stateful encoder does without it.
  if (encoder == nullptr || m.preprocessor == nullptr || m.decoder == nullptr || state_.cacheTime == nullptr ||
      state_.cacheLen == nullptr || state_.hState == nullptr || state_.cState == nullptr ||
      (m.joint == nullptr && m.jointDecision == nullptr)) {
    throw ASRError::notInitialized();
  }

  const bool profiling = componentProfilingEnabled_.load();
  // Ends on every way out, failures included.
  auto chunkInterval = beginProfileInterval("Nemotron.Chunk");
  const StageClock chunkClock(profiling);

  std::shared_ptr<MLMultiArray> audio;
  {
    const StageClock clock(profiling);
    auto interval = beginProfileInterval("Nemotron.AudioInput");
    // With maxAudioSamples set the array has that fixed length, zero-padded when the samples are
    // fewer; audio_length below does not count the padding.
    audio = config_.maxAudioSamples ? NemotronArrays::createPaddedAudioArray(samples, *config_.maxAudioSamples)
                                    : NemotronArrays::createAudioArray(samples);
    if (profiling) addProfileTime(&NemotronComponentProfile::audioInputTime, clock.seconds());
    endProfileInterval("Nemotron.AudioInput", interval);
  }
  std::shared_ptr<MLFeatureProvider> preprocessed;
  {
    const StageClock clock(profiling);
    auto interval = beginProfileInterval("Nemotron.Preprocessor");
    preprocessed = m.preprocessor->prediction(MLDictionaryFeatureProvider(
        ArrayMap{{"audio_signal", audio}, {"audio_length", createLengthArray(static_cast<int64_t>(samples.size()))}}));
    if (profiling) addProfileTime(&NemotronComponentProfile::preprocessorTime, clock.seconds());
    endProfileInterval("Nemotron.Preprocessor", interval);
  }
  const auto signal = preprocessed->multiArray("processed_signal");
  if (signal == nullptr) throw ASRError::processingFailed("Preprocessor failed to produce processed_signal output");

  MLDictionaryFeatureProvider inputs;
  {
    const StageClock clock(profiling);
    auto interval = beginProfileInterval("Nemotron.MelInput");
    // The first chunk may have other mel sizes than those after it, so buildSingleEncoderMelInput
    // is given the pair that fits.
    const int64_t total = firstChunk ? config_.initTotalMelFrames : config_.stepTotalMelFrames;
    const int64_t cache = firstChunk ? config_.initPreEncodeCache : config_.preEncodeCache;
    inputs.set("processed_signal", MLFeatureValue(buildSingleEncoderMelInput(*signal, total, cache)));
    inputs.set("processed_signal_length", MLFeatureValue(createLengthArray(std::min(total, melFrameCount(*signal)))));
    inputs.set("cache_last_time", MLFeatureValue(state_.cacheTime));
    inputs.set("cache_last_channel_len", MLFeatureValue(state_.cacheLen));
    if (!config_.encoderStateful) {
      if (state_.cacheChannel == nullptr) throw ASRError::notInitialized();
      inputs.set("cache_last_channel", MLFeatureValue(state_.cacheChannel));
    }
    if (config_.runtimePrompt) inputs.set("prompt_vector", MLFeatureValue(createPromptVectorLocked()));
    if (profiling) addProfileTime(&NemotronComponentProfile::melInputTime, clock.seconds());
    endProfileInterval("Nemotron.MelInput", interval);
  }

  std::shared_ptr<MLFeatureProvider> output;
  {
    const StageClock clock(profiling);
    auto interval = beginProfileInterval("Nemotron.Encoder");
    if (config_.encoderStateful) {
      // The stateful encoder keeps its channel cache inside the state, updated in place.
      if (state_.encoderState == nullptr) throw ASRError::notInitialized();
      output = encoder->prediction(inputs, *state_.encoderState);
    } else {
      output = encoder->prediction(inputs);
    }
    if (profiling) addProfileTime(&NemotronComponentProfile::encoderTime, clock.seconds());
    endProfileInterval("Nemotron.Encoder", interval);
  }
  adoptEncoderCaches(*output);
  const auto encoded = output->multiArray("encoded");
  if (encoded == nullptr) throw ASRError::processingFailed("Encoder failed to produce encoded output");
  state_.melCache = extractMelCache(*signal);
  // The count leaves out frames beyond encoded_len, so they are not decoded.
  completeChunk(*encoded, NemotronArrays::validEncoderFrameCount(*output, *encoded), profiling, chunkClock);
  endProfileInterval("Nemotron.Chunk", chunkInterval);
}

void NemotronStreamingAsrManager::adoptEncoderCaches(const MLFeatureProvider& output) {
  adoptOutput(output, "cache_last_channel_next", state_.cacheChannel);
  adoptOutput(output, "cache_last_time_next", state_.cacheTime);
  adoptOutput(output, "cache_last_channel_next_len", state_.cacheLen);
}

void NemotronStreamingAsrManager::completeChunk(const MLMultiArray& encoded, int64_t frames, bool profiling,
                                                const StageClock& chunkClock) {
  // The loop works on copies, stored back only when the chunk completes.
  int32_t token = state_.lastToken;
  auto h = state_.hState;
  auto c = state_.cState;
  decodeLoopLocked(encoded, frames, token, h, c, profiling, nullptr);
  state_.lastToken = token;
  state_.hState = std::move(h);
  state_.cState = std::move(c);

  // This runs for a chunk without new tokens too, as long as the transcript is not empty, and
  // leaves special tokens out.
  reportPartialTranscript(true);
  processedChunks_.fetch_add(1);
  if (profiling) {
    // The time added covers everything since chunkClock was started, the partial callback
    // included.
    std::lock_guard lock(profileMutex_);
    ++componentProfile_.chunks;
    componentProfile_.totalChunkTime += chunkClock.seconds();
  }
}

}  // namespace sonmark
