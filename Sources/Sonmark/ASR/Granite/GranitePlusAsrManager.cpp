/*
 * Turns speech samples into text by cutting them into overlapping windows, decoding each window by
 * itself and joining the window results. A successful loadModels has to come first; the transcribe
 * overloads all end in the sample-based transcribeDetailed, which copies the loaded bundle under
 * the lock and hands it to decodeWindow. There the placeholder count in the prompt, the audio rows
 * and the embeddings must agree before the language model runs. positionIDs and causalMask supply
 * that model's other two inputs from caches that outlive a single call.
 */
#include "Sonmark/ASR/Granite/GranitePlusAsrManager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteChunking.h"
#include "Sonmark/ASR/Granite/GranitePlusChunkMerge.h"
#include "Sonmark/ASR/Granite/GranitePlusTimestampParser.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/SystemLogger.h"

namespace sonmark {

namespace {

const SystemLogger& logger() {
  // Built once, on first use, even when several threads arrive together.
  static const SystemLogger instance("GranitePlusAsrManager");
  return instance;
}

// Neighbouring windows share this much audio, so a word cut at the edge of one can be whole in the
// other; the merge steps then have to drop what was heard twice.
constexpr double kOverlapSeconds = 5.0;
constexpr double kMinTailSeconds = 1.0;
// Used by the timestamp merge alone; the asr path joins windows by their words and has no times to
// compare.
constexpr double kDedupeWindowSeconds = 0.35;
// Encoder frames become prompt placeholders in whole groups: 15 frames give 3 tokens, and a partly
// filled group counts as a full one.
constexpr int64_t kFramesPerAudioGroup = 15;
constexpr int64_t kAudioTokensPerGroup = 3;
// Marks mask columns a row must not attend to; visible columns hold 0.
constexpr float kMasked = -10000.0f;

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only the first listed name matters; the fallback covers a manifest whose list is present but
// empty.
std::string nameOr(const std::vector<std::string>& names, const char* fallback) {
  return names.empty() ? std::string(fallback) : names.front();
}

// The array itself when it is contiguous float32, else a float32 copy by element.
std::shared_ptr<MLMultiArray> contiguousFloats(const std::shared_ptr<MLMultiArray>& array) {
  // Returning the same array shares its storage with the caller, so writes through the result
  // reach the original; in the copy case they do not.
  if (array->dataType() == MLMultiArrayDataType::float32 && array->isContiguous()) return array;
  auto copy = MLMultiArray::make(array->shape(), MLMultiArrayDataType::float32);
  MLMultiArray::copyElements(*array, *copy);
  return copy;
}

// Greedy choice: the flat index of the largest value is used as the token id, so the logits must
// hold the scores of a single position. The strict comparison lets the lowest index win a tie:
// scores 1, 4, 4 give 1.
int64_t argmax(const MLMultiArray& logits) {
  if (logits.count() == 0) throw GraniteAsrError::invalidOutput("Empty logits");
  std::size_t best = 0;
  float bestValue = logits.floatAt(0);
  // The raw pointer is valid for reading only when elements are float32 and lie in flat index
  // order; other layouts go through floatAt element by element.
  const bool direct = logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous();
  const float* values = direct ? logits.float32Pointer() : nullptr;
  for (std::size_t i = 1; i < logits.count(); ++i) {
    const float value = direct ? values[i] : logits.floatAt(i);
    if (value > bestValue) {
      bestValue = value;
      best = i;
    }
  }
  return static_cast<int64_t>(best);
}

}  // namespace

GranitePlusAsrManager::GranitePlusAsrManager() = default;
GranitePlusAsrManager::~GranitePlusAsrManager() = default;

// Loading

void GranitePlusAsrManager::loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits) {
  // Both objects are complete before the lock is taken, so the slow load does not block running
  // transcriptions and a throw here leaves loaded_ untouched.
  auto models = std::make_shared<const GranitePlusAsrModels>(GranitePlusAsrModels::load(folder, computeUnits));
  auto extractor = std::make_shared<GraniteFeatureExtractor>(models->modelDirectory, models->featureManifest());
  {
    std::lock_guard lock(mutex_);
    loaded_ = {std::move(models), std::move(extractor)};
  }
  // Entries depend on their two key numbers alone, not on a model, so clearing frees memory rather
  // than correcting values. Callers that still hold an array keep it alive through their shared
  // pointer.
  positionCache_.with([](ArrayCache& cache) { cache.clear(); });
  causalMaskCache_.with([](ArrayCache& cache) { cache.clear(); });
  logger().info("Granite Plus ASR models loaded");
}

// Transcription

std::string GranitePlusAsrManager::transcribe(std::span<const float> audioSamples, GranitePlusTask task,
                                              int64_t maxNewTokens) {
  return transcribeDetailed(audioSamples, task, maxNewTokens).text;
}

std::string GranitePlusAsrManager::transcribe(const std::filesystem::path& audioFile, GranitePlusTask task,
                                              int64_t maxNewTokens) {
  return transcribeDetailed(audioFile, task, maxNewTokens).text;
}

GranitePlusTranscriptionResult GranitePlusAsrManager::transcribeDetailed(const std::filesystem::path& audioFile,
                                                                         GranitePlusTask task, int64_t maxNewTokens) {
  std::shared_ptr<const GranitePlusAsrModels> models;
  {
    // The lock ends with this block because the overload called below takes the same mutex, and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    models = loaded_.models;
  }
  if (!models) throw GraniteAsrError::invalidOutput("Granite Plus models are not loaded");
  // The target rate comes from the manifest because the sample overload does no resampling and
  // takes its input to be at that rate.
  const AudioConverter converter(static_cast<double>(models->manifest.sampleRate));
  const std::vector<float> samples = converter.resampleAudioFile(audioFile);
  return transcribeDetailed(samples, task, maxNewTokens);
}

GranitePlusTranscriptionResult GranitePlusAsrManager::transcribeDetailed(std::span<const float> audioSamples,
                                                                         GranitePlusTask task, int64_t maxNewTokens) {
  Loaded loaded;
  {
    std::lock_guard lock(mutex_);
    // Copying the two shared pointers keeps the models and their matching extractor alive together
    // for the whole call, even if loadModels replaces loaded_ meanwhile.
    loaded = loaded_;
  }
  if (!loaded.models) throw GraniteAsrError::invalidOutput("Granite Plus models are not loaded");
  if (!loaded.extractor) throw GraniteAsrError::invalidOutput("Granite Plus feature extractor is not loaded");
  if (audioSamples.empty()) throw GraniteAsrError::invalidAudio("Audio is empty");
  // Timing starts after the argument checks, and for a file after reading and resampling, so
  // elapsedSeconds covers windowing, decoding and merging.
  const double start = wallClockSeconds();
  const GranitePlusManifest& manifest = loaded.models->manifest;
  const std::string key = GraniteAsrManifest::windowKey(manifest.defaultWindowSeconds);
  const auto entry = manifest.windows.find(key);
  if (entry == manifest.windows.end()) throw GraniteAsrError::modelNotFound("Granite Plus window " + key);
  const GranitePlusAudioWindowMeta& meta = entry->second;
  const auto sampleCount = static_cast<int64_t>(audioSamples.size());
  const auto chunks = GraniteChunking::makeChunks(sampleCount, manifest.sampleRate, meta.seconds, kOverlapSeconds,
                                                  kMinTailSeconds);

  std::vector<ChunkResult> results;
  for (const auto& chunk : chunks) {
    const auto samples = audioSamples.subspan(static_cast<std::size_t>(chunk.startSample),
                                              static_cast<std::size_t>(chunk.endSample - chunk.startSample));
    // One result is pushed per chunk, in chunk order; the timestamp branch below relies on
    // results[i] belonging to chunks[i].
    results.push_back(decodeWindow(loaded, meta, samples, task, maxNewTokens));
  }

  GranitePlusTranscriptionResult result;
  if (task == GranitePlusTask::asr) {
    std::vector<std::string> texts, rawTexts;
    for (const auto& window : results) {
      texts.push_back(window.text);
      rawTexts.push_back(window.rawText);
    }
    result.text = GranitePlusChunkMerge::mergeTranscriptChunks(texts);
    result.rawText = GranitePlusChunkMerge::mergeTranscriptChunks(rawTexts);
  } else {
    std::vector<std::vector<GranitePlusTimestampToken>> windows;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // The window's start time goes along with its text so that words from different windows can
      // be compared on one time line.
      windows.push_back(GranitePlusTimestampParser::parse(results[i].rawText, chunks[i].startSeconds()));
    }
    const auto tokens = GranitePlusTimestampParser::merge(windows, kDedupeWindowSeconds);
    // rawText and text are both built from the same merged tokens, so they hold the same words
    // after duplicates are gone.
    result.rawText = GranitePlusTimestampParser::render(tokens);
    for (const auto& token : tokens) {
      if (!result.text.empty()) result.text.push_back(' ');
      result.text += token.text;
    }
  }
  result.durationSeconds = static_cast<double>(sampleCount) / static_cast<double>(manifest.sampleRate);
  result.elapsedSeconds = wallClockSeconds() - start;
  // Below 1 means faster than the audio plays: 3 s of work on 30 s of audio gives 0.1. The floor
  // keeps the divisor above zero.
  result.realTimeFactor = result.elapsedSeconds / std::max(result.durationSeconds, 1e-6);
  result.windowSeconds = meta.seconds;
  result.overlapSeconds = chunks.size() > 1 ? kOverlapSeconds : 0.0;
  result.chunkCount = static_cast<int64_t>(chunks.size());
  // Starts true because the loop combines the windows with a logical and; one window that ran out
  // of budget makes it false.
  result.stoppedOnEOS = true;
  for (const auto& window : results) {
    result.generatedTokens += window.generatedTokens;
    result.stoppedOnEOS = result.stoppedOnEOS && window.stoppedOnEOS;
  }
  result.task = task;
  return result;
}

// Window decoding

int64_t GranitePlusAsrManager::audioTokenCount(int64_t validEncoderFrames, int64_t audioTokens) {
  // Adding 14 before the integer division rounds up: 100 frames give 114 / 15 = 7 groups and so 21
  // tokens, or 20 if the model emits only 20 rows. The lower limit of 1 holds even for 0 frames.
  const int64_t groups = (validEncoderFrames + kFramesPerAudioGroup - 1) / kFramesPerAudioGroup;
  return std::max<int64_t>(std::min(groups * kAudioTokensPerGroup, audioTokens), 1);
}

// Runs one window from samples to text: features and audio rows, prompt embeddings with those rows
// spliced in, one pass over the whole prompt, then one language model call per generated token.
// Nothing carries over from another window, so overlapping audio is decoded twice.
GranitePlusAsrManager::ChunkResult GranitePlusAsrManager::decodeWindow(const Loaded& loaded,
                                                                       const GranitePlusAudioWindowMeta& meta,
                                                                       std::span<const float> samples,
                                                                       GranitePlusTask task, int64_t maxNewTokens) {
  const GranitePlusAsrModels& models = *loaded.models;
  const GranitePlusManifest& manifest = models.manifest;

  // The extractor's arrays are shared: features and the audio model that reads them under the lock.
  std::shared_ptr<MLMultiArray> audio;
  int64_t validEncoderFrames = 0;
  {
    std::lock_guard lock(mutex_);
    const auto window = loaded.extractor->makeWindow(samples, meta.frames);
    validEncoderFrames = window.validEncoderFrames;
    const MLDictionaryFeatureProvider input(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{nameOr(meta.inputs, "input_features"), window.inputFeatures}});
    const std::string outputName = nameOr(meta.outputs, "audio_embeds");
    audio = models.audioModel->prediction(input)->multiArray(outputName);
    if (!audio) throw GraniteAsrError::invalidOutput("Missing " + outputName);
  }
  // The splice below copies rows through raw float pointers, which needs contiguous float32 data.
  audio = contiguousFloats(audio);

  // Based on the valid frames rather than the window's full length, so a short last window gets
  // fewer placeholders; any audio rows beyond that count are not copied.
  const int64_t audioTokens = audioTokenCount(validEncoderFrames, meta.audioTokens);
  const std::vector<int64_t> ids = promptTokenIDs(models, task, audioTokens);
  const auto embeddings = runTokenEmbedding(*models.tokenEmbeddingModel, ids);

  // Splice the audio rows over the placeholders' embeddings, in prompt order.
  const int64_t hidden = embeddings->shape()[2];
  float* rows = embeddings->float32Pointer();
  const float* audioRows = audio->float32Pointer();
  int64_t next = 0;
  // p walks prompt positions and next walks audio rows. With placeholders at positions 4, 5 and 6,
  // audio rows 0, 1 and 2 overwrite embedding rows 4, 5 and 6, and the text rows around them stay
  // as they are.
  for (std::size_t p = 0; p < ids.size(); ++p) {
    if (ids[p] != manifest.audioTokenID) continue;
    if (next >= audioTokens) throw GraniteAsrError::invalidOutput("Granite Plus prompt has too many audio tokens");
    // The expected row count comes from the manifest and the frame count, not from the array
    // itself, so the real size is checked before memcpy reads from it.
    if (audio->count() < static_cast<std::size_t>((next + 1) * hidden)) {
      throw GraniteAsrError::invalidOutput("Granite Plus audio embedding overflow");
    }
    std::memcpy(rows + static_cast<int64_t>(p) * hidden, audioRows + next * hidden, sizeof(float) * hidden);
    ++next;
  }
  if (next != audioTokens) throw GraniteAsrError::invalidOutput("Granite Plus audio token count mismatch");

  const auto promptLength = static_cast<int64_t>(ids.size());
  // A fresh state means the model has no past yet, which is why the prompt pass starts at position
  // 0.
  const auto state = models.languageModel->makeState();
  auto logits = runLanguageModel(*models.languageModel, *state, embeddings, 0);
  // Prompt and output share the sequence limit: with a limit of 100, a prompt of 90 and 50 tokens
  // requested, the budget is 10. If the prompt already fills the limit the loop does not run and
  // the text comes from an empty token list.
  const int64_t budget =
      std::min(std::max<int64_t>(maxNewTokens, 0), std::max<int64_t>(0, manifest.maxSequenceLength - promptLength));

  ChunkResult result;
  std::vector<int64_t> generated;
  for (int64_t step = 0; step < budget; ++step) {
    const int64_t token = argmax(*logits);
    // Tested before the token is stored, so the end token reaches neither the decoded text nor the
    // count.
    if (token == manifest.eosTokenID) {
      result.stoppedOnEOS = true;
      break;
    }
    generated.push_back(token);
    const int64_t single[] = {token};
    // The state already holds the prompt and earlier tokens, so just the new token is fed, at the
    // next free position: after a prompt of 90, step 0 uses position 90 and step 1 uses 91.
    logits = runLanguageModel(*models.languageModel, *state, runTokenEmbedding(*models.tokenEmbeddingModel, single),
                              promptLength + step);
  }
  result.generatedTokens = static_cast<int64_t>(generated.size());
  result.rawText = models.tokenizer->decode(generated, /*lowercased=*/false);
  result.text = task == GranitePlusTask::timestamp ? GranitePlusTimestampParser::plainText(result.rawText)
                                                   : result.rawText;
  return result;
}

std::vector<int64_t> GranitePlusAsrManager::promptTokenIDs(const GranitePlusAsrModels& models, GranitePlusTask task,
                                                           int64_t audioTokenCount) const {
  const auto ids = models.tokenizer->encode(GranitePlusPromptBuilder::prompt(task, audioTokenCount), false);
  // The prompt is built as text, so the ids are counted again after encoding; a tokenizer that
  // splits or merges placeholders would otherwise shift the splice.
  const auto placeholders = std::count(ids.begin(), ids.end(), models.manifest.audioTokenID);
  if (placeholders != audioTokenCount) {
    throw GraniteAsrError::invalidOutput("Granite Plus prompt/audio token count mismatch");
  }
  if (static_cast<int64_t>(ids.size()) > models.manifest.maxQueryLength) {
    throw GraniteAsrError::invalidOutput("Granite Plus prompt has " + std::to_string(ids.size()) + " tokens");
  }
  return ids;
}

// Serves both the whole prompt and single generated tokens; the result is contiguous float32 of
// shape [1, n, hidden], which decodeWindow needs for its row arithmetic.
std::shared_ptr<MLMultiArray> GranitePlusAsrManager::runTokenEmbedding(const MLModel& model,
                                                                       std::span<const int64_t> tokenIDs) const {
  const auto n = static_cast<int64_t>(tokenIDs.size());
  auto input = MLMultiArray::make({1, n}, MLMultiArrayDataType::int32);
  int32_t* values = input->int32Pointer();
  for (int64_t i = 0; i < n; ++i) {
    const int64_t id = tokenIDs[static_cast<std::size_t>(i)];
    // The model input is int32, and narrowing a larger id would silently select another token;
    // 2147483648 is the first positive id refused.
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
      throw GraniteAsrError::invalidOutput("Token id " + std::to_string(id) + " does not fit 32 bits");
    }
    values[i] = static_cast<int32_t>(id);
  }
  const MLDictionaryFeatureProvider provider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"input_ids", input}});
  auto embeddings = model.prediction(provider)->multiArray("inputs_embeds");
  if (!embeddings) throw GraniteAsrError::invalidOutput("Missing inputs_embeds");
  const auto& shape = embeddings->shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != n || shape[2] < 1) {
    throw GraniteAsrError::invalidOutput("inputs_embeds has shape " + MLMultiArray::shapeDescription(shape) +
                                         ", expected [1, " + std::to_string(n) + ", hidden]");
  }
  return contiguousFloats(embeddings);
}

std::shared_ptr<MLMultiArray> GranitePlusAsrManager::runLanguageModel(const MLModel& model, MLState& state,
                                                                      const std::shared_ptr<MLMultiArray>& embeddings,
                                                                      int64_t startPosition) {
  // The prompt length on the first call, 1 afterwards. A prompt of 40 gives positions 0 to 39 and
  // a 40 by 40 mask; the next call gives position 40 and a 1 by 41 mask.
  const int64_t q = embeddings->shape()[1];
  const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"inputs_embeds", embeddings},
      {"position_ids", positionIDs(startPosition, q)},
      {"causal_mask", causalMask(q, startPosition)}});
  auto logits = model.prediction(input, state)->multiArray("logits");
  if (!logits) throw GraniteAsrError::invalidOutput("Missing logits");
  return logits;
}

std::shared_ptr<MLMultiArray> GranitePlusAsrManager::positionIDs(int64_t start, int64_t count) {
  return positionCache_.with([&](ArrayCache& cache) {
    // A missing key inserts a null pointer, which is filled before the cache is released. The
    // returned array is shared with later callers of the same key, so it must be treated as
    // read-only.
    auto& array = cache[{start, count}];
    if (!array) {
      array = MLMultiArray::make({1, count}, MLMultiArrayDataType::int32);
      int32_t* values = array->int32Pointer();
      for (int64_t i = 0; i < count; ++i) values[i] = static_cast<int32_t>(start + i);
    }
    return array;
  });
}

std::shared_ptr<MLMultiArray> GranitePlusAsrManager::causalMask(int64_t queryLength, int64_t pastLength) {
  return causalMaskCache_.with([&](ArrayCache& cache) {
    auto& array = cache[{queryLength, pastLength}];
    if (!array) {
      const int64_t width = pastLength + queryLength;
      array = MLMultiArray::make({1, 1, queryLength, width}, MLMultiArrayDataType::float32);
      float* values = array->float32Pointer();
      for (int64_t i = 0; i < queryLength; ++i) {
        // For q = 3 and p = 0, row 0 sees column 0, row 1 sees columns 0 and 1, and row 2 sees all
        // three. For a single token with p = 10 the last column is 10, so the whole row is 0.
        for (int64_t j = 0; j < width; ++j) values[i * width + j] = j > pastLength + i ? kMasked : 0.0f;
      }
    }
    return array;
  });
}

}  // namespace sonmark
