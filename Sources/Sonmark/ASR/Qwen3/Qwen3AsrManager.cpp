/*
 * Turns audio into text with an audio encoder and a stateful decoder. Samples become a mel
 * spectrogram, which is encoded window by window into audio frames. The frame count fixes the
 * number of placeholders in the prompt, whose embeddings are then merged with the frames and fed
 * to the decoder, which picks tokens greedily until an end token or the budget stops it. The mutex
 * guards the loaded models and the mel front end, while inference runs outside it on a snapshot of
 * the models.
 */
#include "Sonmark/ASR/Qwen3/Qwen3AsrManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Sonmark/ASR/LogitArgMax.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrError.h"
#include "Sonmark/ASR/Qwen3/Qwen3Detokenizer.h"
#include "Sonmark/Foundation/SystemLogger.h"

namespace sonmark {

namespace {

namespace config = Qwen3AsrConfig;
using Clock = std::chrono::steady_clock;

const SystemLogger& logger() {
  static const SystemLogger instance("Qwen3AsrManager");
  return instance;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pattern must consume exactly one double. Output longer than 47 characters is cut off.
std::string format(const char* pattern, double value) {
  char text[48];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::shared_ptr<MLMultiArray> floatArray(std::vector<int64_t> shape) {
  return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

// Copies `count` elements of an output, whatever its element type and strides, as floats.
void readFloats(const MLMultiArray& array, std::size_t first, std::size_t count, float* destination) {
  // Contiguous float32 data can be copied as one block; other layouts are converted element by
  // element.
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::copy_n(array.float32Pointer() + first, count, destination);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) destination[i] = array.floatAt(first + i);
}

// The first vocabSize logits' arg-max; the lowest index wins a tie.
int64_t argmaxToken(const MLMultiArray& logits) {
  const auto count = static_cast<std::size_t>(config::vocabSize);
  // A short output is rejected before the scan, and values past vocabSize take no part in it.
  if (logits.count() < count) {
    throw Qwen3AsrError::decoderFailed("logits has " + std::to_string(logits.count()) + " values, fewer than " +
                                       std::to_string(count));
  }
  return static_cast<int64_t>(argMaxOfFirst(logits, count));
}

std::shared_ptr<MLMultiArray> logitsOf(const MLFeatureProvider& output) {
  auto logits = output.multiArray("logits");
  if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
  return logits;
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;
Qwen3AsrManager::~Qwen3AsrManager() = default;

void Qwen3AsrManager::loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits) {
  // Loading happens before the lock is taken, so other calls are not held up by it, and a load
  // that throws leaves the previous models in place.
  auto models = std::make_shared<const Qwen3AsrModels>(Qwen3AsrModels::load(folder, computeUnits));
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
  }
  logger().info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

std::shared_ptr<const Qwen3AsrModels> Qwen3AsrManager::modelsSnapshot() const {
  // The returned pointer shares ownership, so a transcription keeps its models alive even if
  // loadModels replaces them meanwhile.
  std::lock_guard lock(mutex_);
  return models_;
}

// Transcription

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples) {
  // The typed empty optional selects the string overload; a bare nullopt would fit the Language
  // overload equally well.
  return transcribe(audioSamples, std::optional<std::string>(), defaultMaxNewTokens);
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples,
                                        std::optional<Qwen3AsrConfig::Language> language, int64_t maxNewTokens) {
  // The language travels as its English name and is parsed back by Language::from further down, so
  // both overloads share one path.
  return transcribe(audioSamples, language ? std::optional<std::string>(language->englishName()) : std::nullopt,
                    maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples,
                                        const std::optional<std::string>& language, int64_t maxNewTokens) {
  MelSpectrogram mel;
  {
    // The front end's scratch is shared by every call.
    std::lock_guard lock(mutex_);
    mel = melExtractor_.compute(audioSamples);
  }
  if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
  return transcribe(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const MelSpectrogram& melSpectrogram,
                                        const std::optional<std::string>& language, int64_t maxNewTokens) {
  // One snapshot serves the whole call, so the encoder, embeddings, decoder and vocabulary come
  // from the same load.
  const auto models = modelsSnapshot();
  if (!models) throw Qwen3AsrError::generationFailed("Models not loaded");
  const bool hasFrames = !melSpectrogram.empty() && !melSpectrogram.front().empty();
  // encodeAudio indexes rows 0 to 127, so fewer rows would be read out of bounds. Extra rows are
  // ignored, and a spectrogram without frames passes and yields a prompt without audio
  // placeholders.
  if (hasFrames && melSpectrogram.size() < static_cast<std::size_t>(config::numMelBins)) {
    throw Qwen3AsrError::generationFailed("Mel spectrogram must have 128 rows");
  }
  const auto start = Clock::now();

  std::optional<config::Language> parsed;
  if (language) {
    // An unknown name is logged but does not fail the call; the prompt is then built as if no
    // language had been given.
    parsed = config::Language::from(*language);
    if (!parsed) logger().error("Unknown language '" + *language + "', using automatic detection");
  }

  const auto audioStart = Clock::now();
  const std::vector<float> audioFeatures = encodeAudio(melSpectrogram, *models);
  const double audioTime = secondsSince(audioStart);
  // encodeAudio appends whole frames only, so this division leaves no remainder.
  const auto frames = static_cast<int64_t>(audioFeatures.size()) / config::encoderOutputDim;

  const std::vector<int32_t> prompt = buildPromptTokens(frames, parsed);

  const auto embedStart = Clock::now();
  const auto hiddenStates = embedAndMerge(prompt, audioFeatures, *models);
  const double embedTime = secondsSince(embedStart);

  const auto generateStart = Clock::now();
  const std::vector<int64_t> tokens =
      generate(hiddenStates, static_cast<int64_t>(prompt.size()), maxNewTokens, *models);
  const double generateTime = secondsSince(generateStart);

  std::string transcript = Qwen3Detokenizer::decodeTokens(tokens, models->vocabulary);
  logger().debug("Timing: audio=" + format("%.2f", audioTime) + "s embed=" + format("%.2f", embedTime) +
                 "s gen=" + format("%.2f", generateTime) + "s total=" + format("%.2f", secondsSince(start)) +
                 "s prompt=" + std::to_string(prompt.size()) + " decoded=" + std::to_string(tokens.size()));
  return transcript;
}

// Splits the mel frames into windows of 100 and joins the encoder outputs. For example, 250 mel
// frames give windows of 100, 100 and 50, which yield 13 + 13 + 7 = 33 output frames, or 33 * 1024
// floats. The first row's length sets the total.
std::vector<float> Qwen3AsrManager::encodeAudio(const MelSpectrogram& mel, const Qwen3AsrModels& models) const {
  std::vector<float> frames;
  if (mel.empty() || mel.front().empty()) return frames;
  const auto total = static_cast<int64_t>(mel.front().size());
  const int64_t bins = config::numMelBins;
  const int64_t window = config::melWindowSize;

  // One input array for every window, cleared and refilled.
  auto input = floatArray({1, bins, window});
  const MLDictionaryFeatureProvider provider(std::map<std::string, MLFeatureValue>{{"mel_input", MLFeatureValue(input)}});
  float* values = input->float32Pointer();
  for (int64_t s = 0; s < total; s += window) {
    const int64_t w = std::min(window, total - s);
    // A short last window or a short row overwrites only part of the input, so without clearing,
    // values of the previous window would remain in the rest.
    std::fill_n(values, bins * window, 0.0f);
    for (int64_t b = 0; b < bins; ++b) {
      const auto& row = mel[static_cast<std::size_t>(b)];
      // A row shorter than the first gives what it has, and the rest stays zero: with 130 values,
      // the window at 100 gets 30.
      const int64_t available = std::clamp<int64_t>(static_cast<int64_t>(row.size()) - s, 0, w);
      std::copy_n(row.data() + s, available, values + b * window);
    }
    const auto output = models.audioEncoder->prediction(provider);
    const auto features = output->multiArray("audio_features");
    if (!features) throw Qwen3AsrError::encoderFailed("No audio_features output");
    // A short window counts its real mel frames divided by 8, rounded up, so 50 gives (50 + 7) / 8
    // = 7. Outputs beyond that come from the zero padding and are left unread.
    const int64_t k = w == window ? config::outputFramesPerWindow
                                  : (w + config::convDownsampleFactor - 1) / config::convDownsampleFactor;
    const auto needed = static_cast<std::size_t>(k * config::encoderOutputDim);
    if (features->count() < needed) {
      throw Qwen3AsrError::encoderFailed("audio_features has " + std::to_string(features->count()) +
                                         " values, fewer than the " + std::to_string(k) + " frames read");
    }
    const std::size_t offset = frames.size();
    frames.resize(offset + needed);
    readFloats(*features, 0, needed, frames.data() + offset);
  }
  return frames;
}

// Lays out a system turn, a user turn holding the audio placeholders and an opened assistant turn
// for the decoder to continue. The fixed ids number 15, so 33 audio frames give 48 tokens without
// a language and 56 with English, whose task takes 8.
std::vector<int32_t> Qwen3AsrManager::buildPromptTokens(int64_t numAudioFrames,
                                                        std::optional<Qwen3AsrConfig::Language> language) const {
  std::vector<int32_t> tokens = {config::imStartTokenId, config::systemTokenId, config::newlineTokenId};
  // Without a language the system turn stays empty.
  if (language) {
    const auto& task = config::taskTokens(*language);
    tokens.insert(tokens.end(), task.begin(), task.end());
  }
  tokens.insert(tokens.end(), {config::imEndTokenId, config::newlineTokenId, config::imStartTokenId,
                               config::userTokenId, config::newlineTokenId, config::audioStartTokenId});
  tokens.insert(tokens.end(), static_cast<std::size_t>(numAudioFrames), config::audioTokenId);
  tokens.insert(tokens.end(), {config::audioEndTokenId, config::imEndTokenId, config::newlineTokenId,
                               config::imStartTokenId, config::assistantTokenId, config::newlineTokenId});
  return tokens;
}

std::shared_ptr<MLMultiArray> Qwen3AsrManager::embedAndMerge(std::span<const int32_t> prompt,
                                                            std::span<const float> audioFeatures,
                                                            const Qwen3AsrModels& models) const {
  const int64_t hidden = config::hiddenSize;
  const auto length = static_cast<int64_t>(prompt.size());
  auto hiddenStates = floatArray({1, length, hidden});
  float* rows = hiddenStates->float32Pointer();
  // A frame fills a row exactly because hiddenSize and encoderOutputDim are both 1024; the two
  // must stay equal.
  const std::size_t frameCount = audioFeatures.size() / static_cast<std::size_t>(hidden);
  std::size_t nextFrame = 0;
  for (int64_t i = 0; i < length; ++i) {
    float* row = rows + i * hidden;
    const int32_t id = prompt[static_cast<std::size_t>(i)];
    // Placeholders beyond the last frame keep their own embedding.
    if (id == config::audioTokenId && nextFrame < frameCount) {
      std::copy_n(audioFeatures.data() + nextFrame * static_cast<std::size_t>(hidden), hidden, row);
      ++nextFrame;
    } else {
      models.embeddingWeights->copyEmbedding(id, row);
    }
  }
  return hiddenStates;
}

// Runs the whole prompt through the decoder once to get the first token, then feeds back one token
// at a time. The returned tokens never include an end token.
std::vector<int64_t> Qwen3AsrManager::generate(const std::shared_ptr<MLMultiArray>& hiddenStates, int64_t length,
                                               int64_t maxNewTokens, const Qwen3AsrModels& models) const {
  const MLModel& decoder = *models.decoderStateful;
  // A new state for each call keeps transcriptions apart. The same state must go to the prefill
  // and to the later steps, since a step passes in only its newest token.
  const auto state = decoder.makeState();
  if (length < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
  // Prompt and output share the 512 cache positions: a prompt of 500 with maxNewTokens 100 leaves
  // a budget of 12.
  const int64_t budget = std::min(maxNewTokens, config::maxCacheSeqLen - length);
  if (budget < 1) {
    // Tells the two causes apart: a maxNewTokens of 0 is blamed only when the prompt would fit,
    // while a prompt of 512 or more reports the cache.
    if (maxNewTokens < 1 && length < config::maxCacheSeqLen) {
      throw Qwen3AsrError::generationFailed("maxNewTokens must be at least 1, got " + std::to_string(maxNewTokens));
    }
    throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(length) + " exceeds cache capacity " +
                                          std::to_string(config::maxCacheSeqLen));
  }
  const int64_t hidden = config::hiddenSize;
  const int64_t headDim = rope_.headDim();

  const auto prefillStart = Clock::now();
  auto positionCos = floatArray({1, length, headDim});
  auto positionSin = floatArray({1, length, headDim});
  for (int64_t i = 0; i < length; ++i) {
    rope_.fill(i, positionCos->float32Pointer() + i * headDim, positionSin->float32Pointer() + i * headDim);
  }
  auto prefillMask = floatArray({1, 1, length, length});
  float* mask = prefillMask->float32Pointer();
  for (int64_t i = 0; i < length; ++i) {
    // Only entries right of the diagonal are written, so the others must already be zero. With a
    // length of 3, row 0 blocks columns 1 and 2, row 1 blocks column 2 and row 2 blocks none,
    // which keeps a token from attending to later ones.
    std::fill(mask + i * length + i + 1, mask + (i + 1) * length, -1e9f);
  }
  std::vector<int64_t> tokens;
  int64_t next;
  {
    const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"hidden_states", hiddenStates},
        {"position_cos", positionCos},
        {"position_sin", positionSin},
        {"attention_mask", prefillMask}});
    next = argmaxToken(*logitsOf(*decoder.prediction(input, *state)));
  }
  logger().debug("Prefill: " + format("%.3f", secondsSince(prefillStart)) + "s for " + std::to_string(length) +
                 " tokens");
  // An end token straight after the prompt gives an empty result.
  if (config::isEosToken(next)) return tokens;
  tokens.reserve(static_cast<std::size_t>(budget));
  tokens.push_back(next);

  // Decoding: the three inputs are made once and overwritten; the mask is a growing view of
  // one zero-filled buffer.
  const auto decodeStart = Clock::now();
  auto stepHidden = floatArray({1, 1, hidden});
  auto stepCos = floatArray({1, 1, headDim});
  auto stepSin = floatArray({1, 1, headDim});
  // The view below never outgrows this buffer: with a prompt of 500 and a budget of 12, the last
  // step has a mask of 511 entries.
  auto zeros = floatArray({config::maxCacheSeqLen});
  MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"hidden_states", stepHidden}, {"position_cos", stepCos}, {"position_sin", stepSin}});
  int64_t position = length;
  // Counting starts at 1 because the prefill has already produced the first token of the budget.
  for (int64_t step = 1; step < budget; ++step) {
    models.embeddingWeights->copyEmbedding(tokens.back(), stepHidden->float32Pointer());
    // The rotary values use the token's own zero-based position; the increment that follows makes
    // the mask length include that token.
    rope_.fill(position, stepCos->float32Pointer(), stepSin->float32Pointer());
    ++position;
    // The mask's shape grows by one each step, so a new view replaces the old one. It stays zero
    // throughout, as a single newest token has no later ones to hide.
    input.set("attention_mask",
              MLFeatureValue(MLMultiArray::view(zeros->dataPointer(), {1, 1, 1, position}, MLMultiArrayDataType::float32)));
    next = argmaxToken(*logitsOf(*decoder.prediction(input, *state)));
    if (config::isEosToken(next)) break;
    tokens.push_back(next);
  }
  const double decodeTime = secondsSince(decodeStart);
  const double perToken = tokens.empty() ? 0.0 : decodeTime * 1000.0 / static_cast<double>(tokens.size());
  logger().debug("Decode: " + format("%.3f", decodeTime) + "s for " + std::to_string(tokens.size()) + " tokens (" +
                 format("%.1f", perToken) + "ms/tok)");
  return tokens;
}

}  // namespace sonmark
