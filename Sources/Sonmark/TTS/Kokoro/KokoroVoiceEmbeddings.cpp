/*
 * Finds the voice vector that suits a given phoneme count and checks its length against the model.
 * A lookup goes from voice id to candidate files, to parsed JSON, to one vector, with process-wide
 * caches for the JSON and for the vector picked. If the requested voice yields no vector, the
 * recommended voice is tried once. Files are read and JSON is searched outside the cache lock, so
 * threads may repeat work but do not wait for each other's disk access.
 */
#include <cmath>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TextFrontEnd/SpellOut.h"
#include "Sonmark/TTS/TtsConstants.h"
#include "Sonmark/TTS/TtsResourceDownloader.h"
#include "Sonmark/TTS/TtsResourceFiles.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

// The process-wide voice caches: file contents by voice id, picked vectors by (voice, count).
struct VoiceCaches {
  // Guards both maps. It is taken for short lookups and stores only, and is not recursive, so
  // helpers that lock it must be called without it.
  std::mutex lock;
  std::map<std::string, KokoroSynthesizer::VoiceEmbeddingPayload> payloads;
  std::map<KokoroSynthesizer::VoiceEmbeddingCacheKey, std::vector<float>> vectors;
};

VoiceCaches& voiceCaches() {
  static VoiceCaches caches;
  return caches;
}

// One element that is not a number rejects the whole array. An empty array gives an empty vector,
// which counts as found here and is left to the length check in fetchVoiceEmbeddingData.
std::optional<std::vector<float>> parseArray(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<float> vector;
  vector.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number()) return std::nullopt;
    vector.push_back(element.get<float>());
  }
  return vector;
}

}  // namespace

// The order is the priority: a file under the working directory wins over the one in the cache
// folder. The id becomes part of the path, so fetchVoiceEmbeddingData validates it first.
std::vector<fs::path> KokoroSynthesizer::candidateVoiceEmbeddingURLs(const std::string& voice, const fs::path& cwd,
                                                                     const fs::path& voicesDir) {
  const std::string file = voice + ".json";
  return {cwd / "voices" / file, cwd / file, voicesDir / file};
}

// Both maps must go together: a vector left behind would still be served after its file had been
// read anew.
void KokoroSynthesizer::clearVoiceEmbeddingCaches() {
  auto& caches = voiceCaches();
  std::lock_guard guard(caches.lock);
  caches.payloads.clear();
  caches.vectors.clear();
}

bool KokoroSynthesizer::hasCachedVoiceEmbeddingPayload(const std::string& voice) {
  auto& caches = voiceCaches();
  std::lock_guard guard(caches.lock);
  return caches.payloads.count(voice) > 0;
}

// The cache is keyed by voice alone, so once a voice is loaded the candidate paths no longer
// matter. The first existing file decides; if reading it throws, later candidates are not tried.
// When none exists nothing is cached, so a file that appears later is found.
KokoroSynthesizer::VoiceEmbeddingPayload KokoroSynthesizer::cachedVoiceEmbeddingPayload(
    const std::string& voice, const std::vector<fs::path>& candidates) {
  auto& caches = voiceCaches();
  {
    std::lock_guard guard(caches.lock);
    const auto found = caches.payloads.find(voice);
    if (found != caches.payloads.end()) return found->second;
  }
  for (const auto& candidate : candidates) {
    if (!fs::exists(candidate)) continue;
    auto json = std::make_shared<nlohmann::json>(TtsResourceFiles::readVoiceEmbeddingFile(candidate));
    VoiceEmbeddingPayload payload{candidate, std::move(json)};
    std::lock_guard guard(caches.lock);
    caches.payloads[voice] = payload;
    return payload;
  }
  std::string paths;
  for (const auto& candidate : candidates) paths += (paths.empty() ? "" : ", ") + candidate.string();
  throw TTSError::modelNotFound("Voice embedding unavailable for " + voice + "; checked paths: " + paths);
}

// Accepts a bare array, or an object searched in this order: "embedding", the voice's own id, the
// key equal to the phoneme count, the nearest smaller count, then the first array present. With
// keys "5", "10" and "20", a count of 12 picks "10". An entry that is not a numeric array is
// passed over and the search goes on.
std::optional<std::vector<float>> KokoroSynthesizer::parseVoiceEmbeddingVector(const nlohmann::json& json,
                                                                                const std::string& voiceID,
                                                                                std::int64_t phonemeCount) {
  if (json.is_array()) return parseArray(json);
  if (!json.is_object()) return std::nullopt;
  if (const auto embedding = json.find("embedding"); embedding != json.end()) {
    if (auto vector = parseArray(*embedding)) return vector;
  }
  if (const auto own = json.find(voiceID); own != json.end()) {
    if (auto vector = parseArray(*own)) return vector;
  }
  std::optional<std::pair<std::int64_t, std::vector<float>>> below;
  // Keys are ordered as text, "100" before "20", so the loop cannot stop at the first larger
  // number and keeps the best smaller one instead.
  for (auto it = json.begin(); it != json.end(); ++it) {
    const auto number = parseInteger(it.key());
    if (!number) continue;
    auto vector = parseArray(it.value());
    if (!vector) continue;
    if (*number == phonemeCount) return vector;
    if (*number < phonemeCount && (!below || *number > below->first)) below.emplace(*number, std::move(*vector));
  }
  if (below) return std::move(below->second);
  // Reached when no usable key is at or below the count. For keys "5", "10" and "20" and a count
  // of 3 this returns "10", the first in text order.
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (auto vector = parseArray(it.value())) return vector;
  }
  return std::nullopt;
}

KokoroSynthesizer::VoiceEmbeddingData KokoroSynthesizer::fetchVoiceEmbeddingData(const std::string& voice,
                                                                                  std::int64_t phonemeCount,
                                                                                  std::int64_t expectedDimension) {
  const fs::path voicesDir = TtsModels::getCacheDirectory() / "Models" / "kokoro" / "voices";
  fs::create_directories(voicesDir);
  const fs::path cwd = fs::current_path();
  auto& caches = voiceCaches();

  std::vector<std::string> tried;
  std::string checkedPath;
  bool reused = false;
  std::optional<std::vector<float>> vector;
  std::string source;

  // Tries one voice and reports through the captured variables: success sets `vector`, `source`
  // and `reused`, while failure logs a warning and leaves `vector` empty so the caller can go on
  // to the fallback.
  const auto attempt = [&](const std::string& candidateVoice) {
    tried.push_back(candidateVoice);
    // An id that could leave the voices folder is treated as a voice without a file.
    if (!TtsResourceDownloader::isValidVoiceId(candidateVoice)) {
      KokoroSynthesizer::logger().warning("Failed to load voice embedding for " + candidateVoice + ": " +
                       TTSError::modelNotFound("Voice embedding unavailable for " + candidateVoice + ": invalid voice id").what());
      return;
    }
    const auto candidates = candidateVoiceEmbeddingURLs(candidateVoice, cwd, voicesDir);
    // Must be asked before the load, which itself fills the cache. The answer only decides whether
    // the final log line says reused or loaded.
    const bool contentWasCached = hasCachedVoiceEmbeddingPayload(candidateVoice);
    VoiceEmbeddingPayload payload;
    try {
      payload = cachedVoiceEmbeddingPayload(candidateVoice, candidates);
    } catch (const std::exception& error) {
      KokoroSynthesizer::logger().warning("Failed to load voice embedding for " + candidateVoice + ": " + error.what());
      checkedPath = candidates.front().string();
      return;
    }
    // The count belongs in the key because one voice file can give different vectors for different
    // counts.
    const VoiceEmbeddingCacheKey key{candidateVoice, phonemeCount};
    {
      std::lock_guard guard(caches.lock);
      const auto found = caches.vectors.find(key);
      if (found != caches.vectors.end()) {
        vector = found->second;
        reused = true;
        source = candidateVoice;
        return;
      }
    }
    if (auto picked = parseVoiceEmbeddingVector(*payload.json, candidateVoice, phonemeCount)) {
      {
        std::lock_guard guard(caches.lock);
        caches.vectors[key] = *picked;
      }
      vector = std::move(picked);
      reused = contentWasCached;
      source = candidateVoice;
      return;
    }
    KokoroSynthesizer::logger().warning("Voice embedding payload lacked usable vector for " + candidateVoice + " at " +
                     payload.sourceURL.string());
    checkedPath = payload.sourceURL.string();
  };

  attempt(voice);
  const std::string fallback(TtsConstants::recommendedVoice);
  // The fallback depends on a missing vector, not on its length, and is skipped when the
  // recommended voice was the one just tried.
  if (!vector && voice != fallback) {
    KokoroSynthesizer::logger().warning("Voice embedding for " + voice + " not found; falling back to " + fallback);
    attempt(fallback);
  }
  if (!vector) {
    std::string voices;
    for (const auto& name : tried) voices += (voices.empty() ? "" : ", ") + name;
    throw TTSError::modelNotFound("Voice embedding unavailable for " + voices + "; checked " + checkedPath);
  }
  // Checked on each call, for cached vectors too, since the caches accept vectors of other
  // lengths.
  if (static_cast<std::int64_t>(vector->size()) != expectedDimension) {
    throw TTSError::modelNotFound("Voice embedding for " + source + " has unexpected length (expected " +
                                  std::to_string(expectedDimension) + ", got " + std::to_string(vector->size()) + ")");
  }
  // Euclidean length of the vector: values 3 and 4 give a sum of 25 and a norm of 5. It is logged
  // and returned but does not scale the vector.
  float sumOfSquares = 0;
  for (const float value : *vector) sumOfSquares += value * value;
  const float norm = static_cast<float>(std::sqrt(static_cast<double>(sumOfSquares)));
  const std::string line = source + ", dim=" + std::to_string(expectedDimension) + ", l2norm=" + KokoroSynthesizer::formatted("%.3f", norm);
  if (reused) {
    KokoroSynthesizer::logger().debug("Reusing cached voice embedding: " + line);
  } else {
    KokoroSynthesizer::logger().info("Loaded voice embedding: " + line);
  }
  // `source` names the voice really used, which is the recommended one after a fallback.
  return VoiceEmbeddingData{source, std::move(*vector), norm};
}

// Fetches once per distinct count: {12, 30, 12} makes two fetches and a map with two entries. An
// empty list gives an empty map, and a failed fetch ends the call with its exception.
std::map<std::int64_t, KokoroSynthesizer::VoiceEmbeddingData> KokoroSynthesizer::prepareVoiceEmbeddingCache(
    const std::string& voice, const std::vector<std::int64_t>& inputIdCounts, std::int64_t embeddingDimension) {
  std::map<std::int64_t, VoiceEmbeddingData> embeddings;
  for (const std::int64_t count : inputIdCounts) {
    if (embeddings.count(count)) continue;
    embeddings.emplace(count, fetchVoiceEmbeddingData(voice, count, embeddingDimension));
  }
  return embeddings;
}

std::shared_ptr<MLMultiArray> KokoroSynthesizer::loadVoiceEmbedding(const std::string& voice, std::int64_t phonemeCount) {
  const std::int64_t dimension = requireModelCache().referenceEmbeddingDimension();
  const auto data = fetchVoiceEmbeddingData(voice, phonemeCount, dimension);
  auto array = MLMultiArray::make({1, dimension}, MLMultiArrayDataType::float32);
  // The fetch has already thrown unless the vector holds exactly `dimension` values, so this copy
  // fills the 1 by `dimension` array without running past its end.
  std::copy(data.vector.begin(), data.vector.end(), array->float32Pointer());
  return array;
}

}  // namespace sonmark
