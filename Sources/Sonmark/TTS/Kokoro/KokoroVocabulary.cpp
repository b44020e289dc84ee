/*
 * Provides the process-wide map from phoneme token to model id, read from a JSON file in the cache
 * folder. The first request finds or downloads the file, checks its structure and converts the
 * numbers to 32-bit ids; later requests share the finished map. The map is published only once
 * complete and is read-only from then on, so callers can use it without a lock. A failed load
 * throws and stores nothing, which leaves the next call to try again.
 */
#include "Sonmark/TTS/Kokoro/KokoroVocabulary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonmark/ModelDownload/AssetDownloader.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TtsModels.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

// Upper limit handed to the file reader: 16 shifted left by 20 bits is 16,777,216 bytes.
constexpr std::size_t kMaximumVocabularyBytes = 16u << 20;
constexpr const char* kVocabularyFile = "vocab_index.json";

}  // namespace

KokoroVocabulary::KokoroVocabulary() : logger_("com.sonmark.tts", "KokoroVocabulary") {}

KokoroVocabulary& KokoroVocabulary::shared() {
  static KokoroVocabulary instance;
  return instance;
}

std::shared_ptr<const KokoroVocabulary::Map> KokoroVocabulary::getVocabulary() {
  {
    std::lock_guard lock(mutex_);
    if (vocabulary_) return vocabulary_;
  }
  // Loaded outside the lock: a download must not hold up callers of a loaded map. Two
  // overlapping first loads read the same file; the later one's map is kept.
  auto loaded = loadVocabulary();
  std::lock_guard lock(mutex_);
  vocabulary_ = loaded;
  return loaded;
}

std::shared_ptr<const KokoroVocabulary::Map> KokoroVocabulary::loadVocabulary() {
  const fs::path cacheRoot = TtsModels::getCacheDirectory();
  const fs::path file = cacheRoot / "Models" / "kokoro" / kVocabularyFile;
  // Only a missing file starts a download; one already present is used as it is.
  if (!fs::exists(file)) {
    logger_.info("Vocabulary file not found in cache, downloading...");
    downloadVocabularyFile(cacheRoot);
  }

  std::string bytes;
  try {
    bytes = readModelFile(file, kMaximumVocabularyBytes);
  } catch (const std::exception& error) {
    logger_.error("Failed to read vocabulary at " + file.string() + ": " + error.what());
    throw TTSError::processingFailed(std::string("Failed to read Kokoro vocabulary: ") + error.what());
  }

  // With exceptions switched off, malformed JSON yields a discarded value, so syntax errors and a
  // non-object root share one error path.
  const nlohmann::json json = nlohmann::json::parse(bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    logger_.error("Unexpected vocabulary JSON structure");
    throw TTSError::processingFailed("Unexpected Kokoro vocabulary format");
  }
  const auto vocab = json.find("vocab");
  if (vocab == json.end() || !vocab->is_object()) {
    logger_.error("Missing 'vocab' key in vocabulary JSON");
    throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary");
  }

  // Used only for the log text below; the conversion checks each value's type again.
  const bool integerMap =
      std::all_of(vocab->begin(), vocab->end(), [](const nlohmann::json& value) { return value.is_number_integer(); });
  auto map = std::make_shared<Map>();
  map->reserve(vocab->size());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    const nlohmann::json& value = it.value();
    if (!value.is_number()) continue;
    // Ids are int32: a value that is not finite or does not fit is left out, not wrapped.
    double id;
    // Unsigned comes first because is_number_integer is also true for unsigned values, and a large
    // one read as int64 could turn negative. A double holds every 32-bit integer exactly, so the
    // range test is exact for ids that fit; 4294967297 is skipped rather than stored as 1.
    if (value.is_number_unsigned()) {
      id = static_cast<double>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      id = static_cast<double>(value.get<std::int64_t>());
    } else {
      // The fraction is dropped before the range test, so 7.9 becomes 7 and 2147483647.5 still
      // fits.
      id = std::trunc(value.get<double>());
    }
    if (!std::isfinite(id) || id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max()) {
      logger_.warning("Skipping vocabulary entry '" + it.key() + "': id outside the 32-bit range");
      continue;
    }
    (*map)[it.key()] = static_cast<std::int32_t>(id);
  }
  logger_.info("Loaded " + std::to_string(map->size()) + " vocabulary entries from " +
               (integerMap ? "integer map" : "generic map"));
  return map;
}

// The target must be the same path loadVocabulary reads, which is why both build it from the same
// folder names and kVocabularyFile. Failures in the transfer are rethrown as downloadFailed with
// the cause in the text.
void KokoroVocabulary::downloadVocabularyFile(const fs::path& cacheRoot) {
  const fs::path folder = cacheRoot / "Models" / "kokoro";
  fs::create_directories(folder);
  const URL remote = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), kVocabularyFile);
  const AssetDownloader::Descriptor descriptor(kVocabularyFile, remote, folder / kVocabularyFile, true,
                                               AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter));
  try {
    AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger_);
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to download vocabulary: ") + error.what());
    throw TTSError::downloadFailed(std::string("Failed to obtain Kokoro vocabulary: ") + error.what());
  }
}

}  // namespace sonmark
