/*
 * Turns text into speech audio by cutting it into chunks, turning each chunk into token ids and
 * running one model job per chunk at the same time. synthesize wraps synthesizeDetailed, which
 * first loads assets, models and lexicon, then chunks the text, picks a model variant and a voice
 * vector for each chunk, and finally hands the results to assembleOutput. Model cache, lexicon
 * assets and custom lexicon come from a context bound to the calling thread, so a caller must bind
 * them first, and work moved to another thread binds the same context again. The job hooks are
 * process-wide state behind a mutex.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/Regex.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TextFrontEnd/LexiconAssetManager.h"
#include "Sonmark/TTS/TextFrontEnd/MultilingualG2PModel.h"
#include "Sonmark/TTS/TtsConstants.h"
#include "Sonmark/TTS/TtsResourceDownloader.h"

namespace sonmark {

namespace {

// Function-local statics are built on first use and their initialisation is thread-safe, so the
// mutex and the hooks do not depend on the initialisation order of other translation units.
std::mutex& hooksMutex() {
  static std::mutex mutex;
  return mutex;
}

KokoroSynthesizer::ChunkJobHooks& hooks() {
  static KokoroSynthesizer::ChunkJobHooks value;
  return value;
}

// Returns a copy made under the lock, so hooks later run without holding the mutex, and a
// setChunkJobHooks call cannot alter a copy already taken.
KokoroSynthesizer::ChunkJobHooks currentHooks() {
  std::lock_guard lock(hooksMutex());
  return hooks();
}

// A voice with no known language counts as English, so it skips the multilingual models and
// reaches the chunker without a language.
bool isEnglish(const std::optional<MultilingualG2PLanguage>& language) {
  return !language || *language == MultilingualG2PLanguage::americanEnglish ||
         *language == MultilingualG2PLanguage::britishEnglish;
}

}  // namespace

void KokoroSynthesizer::setChunkJobHooks(ChunkJobHooks value) {
  std::lock_guard lock(hooksMutex());
  hooks() = std::move(value);
}

std::string KokoroSynthesizer::removeDelimiterCharacters(std::string_view text) {
  const auto& delimiters = TtsConstants::delimiterCharacters();
  std::string result;
  result.reserve(text.size());
  // Walks whole characters rather than bytes, so a delimiter encoded in several bytes is matched
  // and dropped as one unit.
  for (const auto character : unicode::characters(text)) {
    if (!delimiters.count(std::string(character))) result += character;
  }
  return result;
}

// Removing delimiters can leave new blanks inside and at the ends, so collapsing and a second trim
// come after it. With parentheses as delimiters, "( a ( b )" becomes " a  b ", then " a b ", then
// "a b". Text made only of delimiters passes the first empty check and fails the second.
std::string KokoroSynthesizer::sanitizeInput(std::string_view text) {
  const std::string_view trimmed = unicode::trimmingBlanksAndLineBreaks(text);
  if (trimmed.empty()) throw TTSError::processingFailed("Input text is empty");
  const std::string collapsed =
      TtsConstants::whitespacePattern().replacingMatches(removeDelimiterCharacters(trimmed), " ");
  // This is a view into collapsed, which must stay a named local until the returned string has
  // been copied from it.
  const std::string_view result = unicode::trimmingBlanksAndLineBreaks(collapsed);
  if (result.empty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
  return std::string(result);
}

// With a preference, both fields hold that variant's length, so code that reads either field stays
// within the chosen model. Without one, the two lengths are fetched in parallel, one on this
// thread and one on a helper thread.
KokoroSynthesizer::TokenCapacities KokoroSynthesizer::capacities(std::optional<KokoroVariant> preference) {
  auto& cache = requireModelCache();
  if (preference) {
    const std::int64_t length = cache.tokenLength(*preference);
    return {length, length};
  }
  // Both lengths at once; each waits for the other before an error leaves.
  const Context bound = context();
  auto shortLength = std::async(std::launch::async, [bound] {
    // The context belongs to a thread, so the helper must bind the copy before requireModelCache
    // can find the caller's cache.
    Binding binding(bound);
    return requireModelCache().tokenLength(KokoroVariant::fiveSecond);
  });
  // Keeps the first error while the other length is still collected. If both lookups fail, the 15
  // s variant's error is the one rethrown.
  std::exception_ptr failure;
  std::int64_t longLength = 0;
  try {
    longLength = cache.tokenLength(KokoroVariant::fifteenSecond);
  } catch (...) {
    failure = std::current_exception();
  }
  std::int64_t shortValue = 0;
  try {
    shortValue = shortLength.get();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  return {shortValue, longLength};
}

std::int64_t KokoroSynthesizer::tokenBudget(std::optional<KokoroVariant> preference) {
  const auto lengths = capacities(preference);
  // An empty preference compares unequal to fiveSecond and so yields the long length, the largest
  // chunk automatic selection accepts.
  return preference == KokoroVariant::fiveSecond ? lengths.shortLength : lengths.longLength;
}

// Picks the variant for a chunk whose token count includes the two framing zeros, and throws when
// the count does not fit. An explicit preference is kept or refused, never swapped for the other
// variant.
KokoroVariant KokoroSynthesizer::selectVariant(std::int64_t tokenCount, std::optional<KokoroVariant> preference,
                                               const TokenCapacities& capacities) {
  const std::int64_t shortLength = capacities.shortLength;
  const std::int64_t longLength = capacities.longLength;
  if (!preference) {
    if (tokenCount > longLength) {
      throw TTSError::processingFailed("Chunk token count " + std::to_string(tokenCount) +
                                       " exceeds supported capacities (short=" + std::to_string(shortLength) +
                                       ", long=" + std::to_string(longLength) + ")");
    }
    // The short variant is used up to 71 tokens or its own capacity, whichever is lower. With
    // capacities 100 and 200, 71 tokens stay on the 5 s variant and 72 move to the 15 s one; with
    // a short capacity of 50, the switch comes at 51.
    const std::int64_t threshold = std::min<std::int64_t>(shortLength, 71);
    if (tokenCount <= threshold) return KokoroVariant::fiveSecond;
    KokoroSynthesizer::logger().notice("Promoting chunk to Kokoro 15s variant: token count " + std::to_string(tokenCount) +
                    " exceeds short threshold=" + std::to_string(threshold) + " (short capacity=" +
                    std::to_string(shortLength) + ", long capacity=" + std::to_string(longLength) + ")");
    return KokoroVariant::fifteenSecond;
  }
  const std::int64_t capacity = capacities.capacity(*preference);
  if (tokenCount <= capacity) return *preference;
  throw TTSError::processingFailed("Chunk token count " + std::to_string(tokenCount) + " exceeds " +
                                   variantLabel(*preference) + " capacity " + std::to_string(capacity));
}

std::vector<std::int32_t> KokoroSynthesizer::phonemesToInputIds(const std::vector<std::string>& phonemes,
                                                                const KokoroVocabulary::Map& vocabulary) {
  std::vector<std::int32_t> ids;
  ids.reserve(phonemes.size() + 2);
  ids.push_back(0);
  // Unknown phonemes are logged and skipped, so the result may be shorter than phonemes.size() +
  // 2. Three phonemes with one unknown give four ids, and an empty list gives the two zeros. This
  // final length, not the phoneme count, drives the variant choice and the voice vector lookup.
  for (const auto& phoneme : phonemes) {
    const auto found = vocabulary.find(phoneme);
    if (found == vocabulary.end()) {
      KokoroSynthesizer::logger().warning("Missing phoneme in vocab: '" + phoneme + "'");
      continue;
    }
    ids.push_back(found->second);
  }
  ids.push_back(0);
  return ids;
}

std::vector<std::int32_t> KokoroSynthesizer::phonemesToInputIds(const std::vector<std::string>& phonemes) {
  return phonemesToInputIds(phonemes, *KokoroVocabulary::shared().getVocabulary());
}

// Pairs each chunk with its ids and the model input length to use. One chunk too long for its
// variant throws out of selectVariant and ends the whole build.
std::vector<KokoroSynthesizer::ChunkEntry> KokoroSynthesizer::buildChunkEntries(const std::vector<TextChunk>& chunks,
                                                                                const KokoroVocabulary::Map& vocabulary,
                                                                                std::optional<KokoroVariant> preference,
                                                                                const TokenCapacities& capacities) {
  std::vector<ChunkEntry> entries;
  entries.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const TextChunk& chunk = chunks[i];
    auto ids = phonemesToInputIds(chunk.phonemes, vocabulary);
    const auto count = static_cast<std::int64_t>(ids.size());
    const KokoroVariant variant = selectVariant(count, preference, capacities);
    const std::int64_t target = capacities.capacity(variant);
    // The index is the chunk's position in the text, and it later restores order and names the
    // chunk in logs. Since selectVariant has already refused larger counts, the minimum here
    // equals the id count.
    ChunkInfoTemplate info{static_cast<std::int64_t>(i), chunk.text, static_cast<std::int64_t>(chunk.words.size()),
                           chunk.words, chunk.atoms, chunk.pauseAfterMs, std::min(target, count), variant, target};
    entries.push_back(ChunkEntry{chunk, std::move(ids), std::move(info)});
  }
  KokoroSynthesizer::logger().info(entries.size() == 1 ? std::string("Text fits in single chunk")
                                    : "Text split into " + std::to_string(entries.size()) + " chunks");
  return entries;
}

// The setup order matters: assets are ensured before the lexicon is loaded, and the lexicon is
// loaded before coverage is checked against it. Capacities are needed before chunking, and the
// entries before voice vectors and pool arrays can be sized.
KokoroSynthesizer::SynthesisResult KokoroSynthesizer::synthesizeDetailed(
    const std::string& text, const std::string& voice, float voiceSpeed, std::optional<KokoroVariant> variantPreference,
    const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss) {
  KokoroSynthesizer::logger().info("Starting synthesis: '" + text + "'");
  KokoroSynthesizer::logger().info("Input length: " + std::to_string(unicode::characterCount(text)) + " characters");
  KokoroSynthesizer::logger().info(std::string("Variant preference requested: ") +
                (variantPreference ? variantLabel(*variantPreference) : std::string("automatic")));

  if (!context().lexiconAssets) {
    throw TTSError::processingFailed(
        "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or withLexiconAssets(_:operation:).");
  }
  context().lexiconAssets->ensureCoreAssets();

  // The payload cache is looked up under its lock; the download runs outside it.
  if (!hasCachedVoiceEmbeddingPayload(voice)) {
    try {
      TtsResourceDownloader::ensureVoiceEmbedding(voice);
    } catch (const std::exception&) {
      // A voice still without a file falls back when its vector is picked.
    }
  }

  const auto language = MultilingualG2PLanguage::fromKokoroVoice(voice);
  if (!isEnglish(language)) MultilingualG2PModel::shared().ensureModelsAvailable();

  loadModel(variantPreference);
  loadSimplePhonemeDictionary();
  validateTextHasDictionaryCoverage(text);
  auto& cache = requireModelCache();
  const auto vocabulary = KokoroVocabulary::shared().getVocabulary();
  const TokenCapacities lengths = capacities(variantPreference);
  const auto metrics = lexiconCache().metrics();
  const LexiconFigures figures{metrics.entryCount, metrics.utf16CodeUnitCount};

  KokoroChunker::Allowed allowed;
  // The chunker gets the vocabulary's own tokens as its allowed set, the same map that later turns
  // phonemes into ids.
  for (const auto& [token, id] : *vocabulary) allowed.insert(token);
  const auto maps = lexiconCache().maps();
  const KokoroChunker::Input input{*maps.wordToPhonemes,
                                   *maps.caseSensitiveWordToPhonemes,
                                   context().customLexicon.get(),
                                   static_cast<int>(lengths.longLength),
                                   false,
                                   allowed,
                                   phoneticOverrides,
                                   isEnglish(language) ? std::nullopt : language};
  const auto chunks = KokoroChunker::chunk(text, input);
  if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");

  const auto entries = buildChunkEntries(chunks, *vocabulary, variantPreference, lengths);
  const std::int64_t dimension = cache.referenceEmbeddingDimension();
  std::vector<std::int64_t> counts;
  // Chunks of equal length repeat a count here; the returned map holds one vector per distinct
  // count, which those chunks share.
  for (const auto& entry : entries) counts.push_back(static_cast<std::int64_t>(entry.inputIds.size()));
  const auto embeddings = prepareVoiceEmbeddingCache(voice, counts, dimension);

  // Every concurrent job finds its inputs ready in the pool.
  const std::size_t jobs = entries.size();
  const std::size_t atLeastOne = std::max<std::size_t>(jobs, 1);
  auto& pool = multiArrayPool();
  pool.preallocate({1, 9}, MLMultiArrayDataType::float32, atLeastOne, true);
  // Two int32 arrays are reserved per chunk, grouped by input length. Chunks with targets 100, 100
  // and 200 reserve four arrays of {1, 100} and two of {1, 200}.
  std::map<std::int64_t, std::size_t> perTarget;
  for (const auto& entry : entries) ++perTarget[entry.info.targetTokens];
  for (const auto& [target, count] : perTarget) pool.preallocate({1, target}, MLMultiArrayDataType::int32, 2 * count, false);
  pool.preallocate({1, dimension}, MLMultiArrayDataType::float32, atLeastOne, false);

  KokoroSynthesizer::logger().info("Starting audio inference across " + std::to_string(jobs) + " chunk(s)");

  // One job per chunk, all started before any is awaited; each re-binds the caller's context
  // and takes its share of the cores.
  const Context bound = context();
  // Integer division with a floor of one: 8 cores and 3 chunks give 2 threads per job, while 8
  // cores and 16 chunks give 1.
  const int threadsPerJob = std::max(1, availableCores() / static_cast<int>(atLeastOne));
  const ChunkJobHooks jobHooks = currentHooks();
  std::vector<Task<ChunkSynthesisResult>> tasks;
  tasks.reserve(jobs);
  std::exception_ptr failure;
  for (const auto& entry : entries) {
    // Looked up by id count, the same key used to build counts. If it is missing, no further jobs
    // start, but those already running still have to be collected below.
    const auto embedding = embeddings.find(static_cast<std::int64_t>(entry.inputIds.size()));
    if (embedding == embeddings.end()) {
      failure = std::make_exception_ptr(TTSError::processingFailed(
          "Missing voice embedding for chunk " + std::to_string(entry.info.index + 1) + " with " +
          std::to_string(entry.inputIds.size()) + " tokens"));
      break;
    }
    // Jobs hold plain pointers into embeddings and entries. Both are const locals that never
    // change after this point, so the pointers hold as long as every job ends before this function
    // returns.
    const std::vector<float>* vector = &embedding->second.vector;
    const ChunkEntry* job = &entry;
    tasks.push_back(Task<ChunkSynthesisResult>::run([bound, job, vector, jobs, threadsPerJob, jobHooks](std::stop_token token) {
      Binding binding(bound);
      ScopedIntraOpThreads threads(threadsPerJob);
      const auto index = static_cast<std::size_t>(job->info.index);
      // The started hook runs before the cancellation check, so a job cancelled early can report a
      // start without a finish. The finished hook runs only after synthesizeChunk has returned
      // normally.
      if (jobHooks.started) jobHooks.started(index);
      checkCancellation(token);
      KokoroSynthesizer::logger().info("Processing chunk " + std::to_string(index + 1) + "/" + std::to_string(jobs) + ": " +
                    std::to_string(job->info.wordCount) + " words");
      KokoroSynthesizer::logger().info("Chunk " + std::to_string(index + 1) + " text: '" + job->info.text + "'");
      KokoroSynthesizer::logger().info("Chunk " + std::to_string(index + 1) + " using Kokoro " + variantLabel(job->info.variant) + " model");
      auto [samples, time] = synthesizeChunk(job->chunk, job->inputIds, job->info.variant, job->info.targetTokens, *vector);
      if (jobHooks.finished) jobHooks.finished(index);
      return ChunkSynthesisResult{job->info.index, std::move(samples), time};
    }));
  }
  if (failure) {
    for (const auto& task : tasks) task.cancel();
  }
  // Every job is awaited before an error leaves: none outlives the arrays it reads.
  std::vector<ChunkSynthesisResult> results;
  results.reserve(jobs);
  for (const auto& task : tasks) {
    try {
      results.push_back(task.value());
    } catch (...) {
      // Only the first error met in chunk order is kept. The remaining jobs are then cancelled,
      // and whatever they throw is dropped, so a cancellation error does not hide the cause.
      if (!failure) {
        failure = std::current_exception();
        for (const auto& other : tasks) other.cancel();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  std::stable_sort(results.begin(), results.end(),
                   [](const ChunkSynthesisResult& a, const ChunkSynthesisResult& b) { return a.index < b.index; });
  return assembleOutput(results, entries, figures, voiceSpeed, deEss);
}

// Times the whole run, loading included, with a clock that never goes backwards, and returns only
// the WAV bytes, dropping chunk details and diagnostics. If synthesis throws, the error passes
// through and no total is logged.
std::vector<std::uint8_t> KokoroSynthesizer::synthesize(const std::string& text, const std::string& voice, float voiceSpeed,
                                                        std::optional<KokoroVariant> variantPreference,
                                                        const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                                        bool deEss) {
  const auto start = std::chrono::steady_clock::now();
  auto result = synthesizeDetailed(text, voice, voiceSpeed, variantPreference, phoneticOverrides, deEss);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  KokoroSynthesizer::logger().info(std::string("Total synthesis time: ") + seconds + "s for " +
                std::to_string(unicode::characterCount(text)) + " characters");
  // A member of a local is not moved implicitly on return, so without std::move the whole audio
  // buffer would be copied.
  return std::move(result.audio);
}

}  // namespace sonmark
