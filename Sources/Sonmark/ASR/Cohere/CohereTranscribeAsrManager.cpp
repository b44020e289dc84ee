/*
 * Turns audio into text by planning chunks, running each through the encoder stage and a greedy
 * decoder, mapping the tokens to text and joining the pieces. A call first copies the shared
 * pointer to the loaded bundle and then works from that copy without the lock. Chunks are handled
 * one after another unless the overlap path applies, in which the next chunk is encoded on the
 * pool while the current one decodes. The file overload only adds a resampling step in front of
 * the same route.
 */
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrManager.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "Sonmark/ASR/Cohere/CohereGreedyDecoders.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/SystemLogger.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cohere::CohereTranscribeEncoderStageOutput;

const SystemLogger& logger() {
  static const SystemLogger instance("CohereTranscribeAsrManager");
  return instance;
}

// The attribute lets the compiler check the arguments against the format string. It sits on a
// declaration of its own because GCC does not accept it in this position on a definition.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  // Text beyond 511 characters is cut off, as vsnprintf keeps the last byte for the terminator.
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  return buffer;
}

// Matches the %ld in the log formats, which a size_t would not.
long count(std::size_t value) { return static_cast<long>(value); }

// The cache output names are optional in the manifest, so a cached decoder can load and still lack
// what the cached decode needs; the model and both names must be there.
bool hasCompleteCachedDecoder(const CohereTranscribeAsrModels& models) {
  const auto& meta = models.manifest.decoderCached;
  return models.cachedDecoder && meta && meta->cacheKOutput && meta->cacheVOutput;
}

int64_t sampleCount(const CohereAudioChunkPlanner::Chunk& chunk) { return chunk.endSample - chunk.startSample; }

// Waits for a prefetch still running when the decode of the chunk before it fails: the prefetch
// must not outlive the call.
struct PrefetchWait {
  Task<CohereTranscribeEncoderStageOutput> task;
  ~PrefetchWait() {
    // The last chunk starts no prefetch, so its task is empty and there is nothing to wait for.
    if (task.valid()) task.wait();
  }
};

}  // namespace

const char* rawValue(CohereTranscribeDecoderMode mode) {
  return mode == CohereTranscribeDecoderMode::cached ? "cached" : "fullSequence";
}

std::optional<CohereTranscribeDecoderMode> cohereDecoderModeFromRawValue(std::string_view raw) {
  if (raw == "cached") return CohereTranscribeDecoderMode::cached;
  if (raw == "fullSequence") return CohereTranscribeDecoderMode::fullSequence;
  return std::nullopt;
}

// Loading

void CohereTranscribeAsrManager::loadModels(const fs::path& folder, MLComputeUnits computeUnits) {
  loadModels(folder, CohereTranscribeComputeConfiguration(computeUnits));
}

void CohereTranscribeAsrManager::loadModels(const fs::path& folder,
                                            const CohereTranscribeComputeConfiguration& configuration) {
  // Loading runs before the lock is taken, so other calls can still fetch the old bundle during a
  // slow load, and an exception leaves the pointer untouched.
  auto loaded = std::make_shared<const CohereTranscribeAsrModels>(CohereTranscribeAsrModels::load(folder, configuration));
  // Only the pointer is swapped here. Calls under way keep the old bundle alive through their own
  // copies.
  models_.with([&](auto& models) { models = std::move(loaded); });
  logger().info("Cohere Transcribe CoreML models loaded from " + folder.string());
}

std::shared_ptr<const CohereTranscribeAsrModels> CohereTranscribeAsrManager::currentModels() const {
  // The lambda returns by value, so the reference count is raised while the lock is held and the
  // bundle cannot vanish between the read and its use.
  auto models = models_.with([](const auto& current) { return current; });
  if (!models) throw CohereTranscribeAsrError::generationFailed("Models not loaded");
  return models;
}

// Transcribing

std::string CohereTranscribeAsrManager::transcribe(std::span<const float> audioSamples,
                                                   const CohereTranscribeOptions& options) const {
  // Fetched before the empty check, so empty audio still throws when no models are loaded.
  const auto models = currentModels();
  if (audioSamples.empty()) return "";
  const auto& manifest = models->manifest;

  // The chunk limit is the manifest's max_audio_samples, the same length that the load checks
  // against the frontend's first input.
  const auto chunks = CohereAudioChunkPlanner::makeChunks(audioSamples, manifest.sampleRate, manifest.maxAudioSamples,
                                                          cohere::boundarySearchSeconds(manifest), 1600);
  const auto start = Clock::now();
  // A sample rate below 1 gives 0 seconds instead of a division by zero. For example, 160000
  // samples at 16000 give 10.00.
  const double audioSeconds =
      manifest.sampleRate >= 1 ? static_cast<double>(audioSamples.size()) / static_cast<double>(manifest.sampleRate) : 0.0;
  logger().info(formatted(
      "Cohere transcribe start [samples=%ld, audioSeconds=%.2f, decoderMode=%s, chunks=%ld, chunking=energy-boundary]",
      count(audioSamples.size()), audioSeconds, rawValue(options.decoderMode), count(chunks.size())));

  std::vector<std::string> texts;
  if (cohere::shouldUseAsyncOverlap(*models, options.decoderMode, chunks.size())) {
    logger().info("Cohere async overlap enabled for chunked cached decode.");
    texts = cohere::transcribeChunksWithAsyncOverlap(chunks, audioSamples, *models, options);
  } else {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto inputs = cohere::buildChunkInputs(chunks[i], audioSamples, manifest);
      std::vector<int32_t> tokens;
      // Cached mode is a request: without a complete cached decoder the chunk goes to the
      // full-sequence pipeline instead. The test sits inside the loop, so the fallback is logged
      // once per chunk.
      if (options.decoderMode == CohereTranscribeDecoderMode::cached && hasCompleteCachedDecoder(*models)) {
        tokens = cohere::runCachedDecoderOnly(cohere::runEncoderStage(*inputs, *models), *models, options.maxNewTokens,
                                              options.promptIDs);
      } else {
        if (options.decoderMode == CohereTranscribeDecoderMode::cached) {
          logger().error("Cached decoder metadata missing; falling back to full-sequence decode.");
        }
        tokens = cohere::runFullSequencePipeline(*inputs, *models, options.maxNewTokens, options.promptIDs);
      }
      std::string text = cohere::decodeTokens(tokens, manifest);
      logger().debug(formatted("Cohere chunk %ld/%ld finished [tokenCount=%ld, charCount=%ld, sampleCount=%ld]",
                               count(i + 1), count(chunks.size()), count(tokens.size()),
                               count(unicode::characterCount(text)), static_cast<long>(sampleCount(chunks[i]))));
      texts.push_back(std::move(text));
    }
  }

  std::string transcript = CohereAudioChunkPlanner::joinChunkTexts(texts);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The rtf value is the elapsed time divided by the audio length, so lower is faster: 3 s of work
  // for 12 s of audio logs 0.25x.
  logger().info(formatted("Cohere transcribe finished in %.2fs [audioSeconds=%.2f, rtf=%.2fx, chars=%ld]", elapsed,
                          audioSeconds, audioSeconds > 0 ? elapsed / audioSeconds : 0.0,
                          count(unicode::characterCount(transcript))));
  return transcript;
}

std::string CohereTranscribeAsrManager::transcribe(const fs::path& audioFile,
                                                   const CohereTranscribeOptions& options) const {
  // Fetched before the file is opened, so a manager without models fails before any conversion
  // work.
  const auto models = currentModels();
  const AudioConverter converter(static_cast<double>(models->manifest.sampleRate), false);
  const std::vector<float> samples = converter.resampleAudioFile(audioFile);
  return transcribe(samples, options);
}

namespace cohere {

std::string decodeTokens(const std::vector<int32_t>& tokens, const CohereTranscribeAsrManifest& manifest) {
  // The word-start mark "▁" (U+2581) reads as a space.
  static constexpr std::string_view mark = "\u2581";
  std::string text;
  const auto& vocabulary = manifest.idToToken;
  for (const int32_t token : tokens) {
    // The end token stops the loop outright, so tokens after it are dropped even when they are
    // valid.
    if (manifest.eosTokenID && token == *manifest.eosTokenID) break;
    if (manifest.padTokenID && token == *manifest.padTokenID) continue;
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (token < 0 || static_cast<std::size_t>(token) >= vocabulary.size()) continue;
    const std::string_view piece = vocabulary[static_cast<std::size_t>(token)];
    // Both brackets are needed to drop a piece, so a lone "<" stays in the text.
    if (piece.starts_with("<") && piece.ends_with(">")) continue;
    // Copies the piece run by run between marks. For "▁new" the mark is found at 0, so nothing is
    // copied, a space is added and the search goes on at byte 3, as the mark takes three bytes in
    // UTF-8; then "new" is copied and the loop ends.
    for (std::size_t from = 0;;) {
      const std::size_t at = piece.find(mark, from);
      // When no mark is left, at is npos and the length is far too large; substr clamps it to the
      // rest of the piece.
      text += piece.substr(from, at - from);
      if (at == std::string_view::npos) break;
      text += ' ';
      from = at + mark.size();
    }
  }
  // Removes the space that the first word's mark leaves: "▁new" and "s" give " news", returned as
  // "news".
  return std::string(unicode::trimmingBlanksAndLineBreaks(text));
}

double boundarySearchSeconds(const CohereTranscribeAsrManifest& manifest) {
  // A zero or negative sample overlap counts as absent and falls through to the seconds value.
  // With 48000 samples at a rate of 16000 the result is 3.0.
  if (manifest.overlapSamples && *manifest.overlapSamples >= 1 && manifest.sampleRate >= 1) {
    return static_cast<double>(*manifest.overlapSamples) / static_cast<double>(manifest.sampleRate);
  }
  if (manifest.overlapSeconds && *manifest.overlapSeconds > 0) return *manifest.overlapSeconds;
  return 5.0;
}

bool shouldUseAsyncOverlap(const CohereTranscribeAsrModels& models, CohereTranscribeDecoderMode mode,
                           std::size_t chunkCount) {
  // A single chunk has no successor to prefetch. The projector is tested both as a loaded model
  // and as a manifest entry, since either can be absent on its own in this type.
  return chunkCount >= 2 && mode == CohereTranscribeDecoderMode::cached &&
         models.computeConfiguration.usesSplitCompute() && hasCompleteCachedDecoder(models) &&
         models.crossKVProjector && models.manifest.crossKVProjector;
}

// At the top of each round, current holds the encoder output of chunk i. With three chunks, chunk
// 0 is encoded alone, chunk 1 while 0 decodes, chunk 2 while 1 decodes, and chunk 2 then decodes
// alone. At most one prefetch is in flight, and the texts come out in chunk order.
std::vector<std::string> transcribeChunksWithAsyncOverlap(const std::vector<CohereAudioChunkPlanner::Chunk>& chunks,
                                                          std::span<const float> audioSamples,
                                                          const CohereTranscribeAsrModels& models,
                                                          const CohereTranscribeOptions& options,
                                                          const EncoderStageRunner& runStage) {
  const auto& manifest = models.manifest;
  // The decoder and the prefetched encoder stage share the cores.
  const int decoderThreads = std::max(1, availableCores() / 2);
  // The prefetch gets the cores the decoder leaves: 5 cores split into 2 and 3. On a single core
  // both sides get 1, as the lower bound keeps either from reaching 0.
  const int prefetchThreads = std::max(1, availableCores() - decoderThreads);

  std::vector<std::string> texts;
  if (chunks.empty()) return texts;
  // The first stage has nothing running beside it, so it gets no reduced thread budget.
  CohereTranscribeEncoderStageOutput current = runStage(*buildChunkInputs(chunks[0], audioSamples, manifest), models);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Declared before the decode and inside the loop body, so that an exception from the decode
    // runs its destructor while the objects the task refers to still exist.
    PrefetchWait prefetch;
    if (i + 1 < chunks.size()) {
      // Built here: the prefetch reads nothing of the caller's but its own inputs and the bundle.
      std::shared_ptr<const MLFeatureProvider> inputs = buildChunkInputs(chunks[i + 1], audioSamples, manifest);
      prefetch.task = Task<CohereTranscribeEncoderStageOutput>::run(
          [inputs, &models, &runStage, prefetchThreads](std::stop_token) {
            const ScopedIntraOpThreads budget(prefetchThreads);
            return runStage(*inputs, models);
          });
    }
    std::vector<int32_t> tokens;
    {
      // The inner block ends this budget once the tokens are there, so it covers the decode alone.
      const ScopedIntraOpThreads budget(decoderThreads);
      tokens = runCachedDecoderOnly(current, models, options.maxNewTokens, options.promptIDs);
    }
    std::string text = decodeTokens(tokens, manifest);
    logger().debug(formatted(
        "Cohere chunk %ld/%ld finished [tokenCount=%ld, charCount=%ld, sampleCount=%ld, frontMs=%.1f, encMs=%.1f, "
        "crossKVms=%.1f]",
        count(i + 1), count(chunks.size()), count(tokens.size()), count(unicode::characterCount(text)),
        static_cast<long>(sampleCount(chunks[i])), current.frontMs, current.encMs, current.crossKVms));
    texts.push_back(std::move(text));
    // Replaced only here, because the decode and the log line above still read the current chunk's
    // stage. After the last chunk the task is empty and current is left as it is.
    if (prefetch.task.valid()) current = prefetch.task.value();
  }
  return texts;
}

}  // namespace cohere

}  // namespace sonmark
