/*
 * Gets the PocketTTS files onto disk and keeps the loaded models, constants and voices in memory
 * for synthesis and voice cloning. The downloader part checks for files and fetches what is
 * absent; the store part calls it, loads the results and publishes them in a state guarded by a
 * short-lived lock. A second lock, one per repository folder, is held through the slow work of
 * loading models. Generation models and constants must be loaded before their getters are used,
 * and the encoder before cloning; the getters throw otherwise.
 */
#include "Sonmark/TTS/PocketTTS/PocketTtsModelStore.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/AssetDownloader.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsVoiceCloner.h"
#include "Sonmark/TTS/TtsModels.h"

namespace sonmark {

namespace {

namespace Names = ModelNames::PocketTTS;

const AppLogger& downloaderLogger() {
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

const AppLogger& storeLogger() {
  static const AppLogger instance("com.sonmark.tts", "PocketTtsModelStore");
  return instance;
}

std::string seconds(std::chrono::steady_clock::time_point start) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", elapsed);
  return text;
}

// Shared by the four generation models and the encoder, so a change of compute units here affects
// both synthesis and cloning.
MLModelConfiguration configuration() {
  MLModelConfiguration config;
  config.computeUnits = MLComputeUnits::cpuAndGPU;
  return config;
}

// The error_code overload does not throw: a path that cannot be examined, for instance for lack of
// permission, counts as absent.
bool pathExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// One lock per repository folder for the process, so overlapping loads never download into
// one folder at once.
std::mutex& repositoryLock(const std::filesystem::path& folder) {
  // `guard` protects only the map and is released on return; the caller then locks the folder's
  // own mutex. Entries are never erased and each mutex sits behind a unique_ptr, so the returned
  // reference stays valid as the map grows. Normalising is purely textual: "a/./b" and "a/b" share
  // a lock, but a symbolic link to the same folder gets its own.
  static std::mutex guard;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& entry = locks[folder.lexically_normal()];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

// Works for shared pointers and optionals alike, since both can be tested as a bool. It returns a
// copy, so the caller holds its own reference to a model once the state lock is released.
template <class T>
T require(const T& value, const char* text) {
  if (!value) throw PocketTTSError::modelNotFound(text);
  return value;
}

}  // namespace

std::filesystem::path PocketTtsResourceDownloader::repositoryFolder(const std::optional<std::filesystem::path>& directory) {
  const auto root = directory ? *directory : TtsModels::cacheDirectoryURL();
  return root / std::string(PocketTtsConstants::defaultModelsSubdirectory) / Repo(Repo::pocketTts).folderName();
}

// Completeness is judged by the presence of the required names, not by their contents. One missing
// name is enough to start the repository download.
std::filesystem::path PocketTtsResourceDownloader::ensureModels(const std::optional<std::filesystem::path>& directory,
                                                                const DownloadUtils::ProgressHandler& progressHandler) {
  const auto repository = repositoryFolder(directory);
  bool complete = true;
  for (const auto& name : Names::requiredModels()) complete = complete && pathExists(repository / std::string(name));
  if (complete) {
    downloaderLogger().info("PocketTTS models found in cache");
    return repository;
  }
  downloaderLogger().info("Downloading PocketTTS models from HuggingFace...");
  // The parent folder is passed because `repository` already ends in the repository's own folder
  // name.
  DownloadUtils::downloadRepo(Repo::pocketTts, repository.parent_path(), std::nullopt, progressHandler);
  return repository;
}

// The encoder is fetched separately from the required models, so a cache that is complete for
// synthesis may still need this download. Callers in the store hold the folder lock around it.
std::filesystem::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<std::filesystem::path>& directory) {
  const auto repository = ensureModels(directory);
  const auto encoder = repository / std::string(Names::mimiEncoderFile);
  if (pathExists(encoder)) {
    downloaderLogger().info("Mimi encoder found in cache");
    return encoder;
  }
  downloaderLogger().info("Downloading Mimi encoder for voice cloning...");
  DownloadUtils::downloadSubdirectory(Repo::pocketTts, Names::mimiEncoderFile, repository);
  // Checked on disk again, so that a download which returned without producing the encoder is
  // reported here and not later as a model load error.
  if (!pathExists(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
  return encoder;
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsResourceDownloader::ensureConstants(
    const std::filesystem::path& repository) {
  return PocketTtsConstantsLoader::load(repository);
}

// The file name is built from the cleaned voice name, and a name with nothing left after cleaning
// is refused before any path or URL is made from it.
PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice,
                                                           const std::filesystem::path& repository) {
  const std::string cleaned = PocketTtsConstantsLoader::cleanVoiceName(voice);
  if (cleaned.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
  const std::string stem = cleaned + "_audio_prompt";
  const std::string fileName = stem + ".bin";
  const auto file = repository / std::string(Names::constantsBinDir) / fileName;
  const std::string label = cleaned + " voice prompt";
  // Checked as the loader reads it, so that a page the hub sent in its place is never kept.
  const AssetDownloader::Validator check = [&](const std::filesystem::path& candidate) {
    PocketTtsConstantsLoader::readVoicePrompt(candidate, stem);
  };
  // The same check judges a file already on disk and a fresh download, so both must be readable as
  // a voice prompt.
  if (!AssetDownloader::keepExisting(file, label, check, downloaderLogger())) {
    downloaderLogger().info("Downloading voice '" + cleaned + "' from HuggingFace...");
    const URL remote = ModelRegistry::resolveModel(Repo(Repo::pocketTts).remotePath(),
                                                   std::string(Names::constantsBinDir) + "/" + fileName);
    downloaderLogger().debug("Fetching " + label + " from " + remote.absoluteString());
    AssetDownloader::Descriptor descriptor(label, remote, file, false,
                                           AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover));
    // Takes the loader's own size limit, so the download and the later read agree on how large a
    // prompt may be.
    descriptor.maximumBytes = PocketTtsConstantsLoader::maximumVoicePromptBytes;
    descriptor.validator = check;
    const auto size = AssetDownloader::download(descriptor, DownloadUtils::sharedSession());
    downloaderLogger().info("Downloaded voice '" + cleaned + "' (" + std::to_string(size / 1024) + " KB)");
  }
  return PocketTtsConstantsLoader::loadVoice(voice, repository);
}

PocketTtsModelStore::PocketTtsModelStore(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)) {}

// Checks the state twice: the first test spares a loaded store the folder lock, and the second
// catches the case where another thread finished loading while this one waited. The state lock is
// taken only for brief reads and writes, so getters are not held up by a download or a model load.
void PocketTtsModelStore::loadIfNeeded() {
  if (state_.with([](const State& state) { return state.loaded(); })) return;
  // Overlapping loads of one folder would download into it at the same time.
  std::lock_guard folderLock(repositoryLock(PocketTtsResourceDownloader::repositoryFolder(directory_)));
  if (state_.with([](const State& state) { return state.loaded(); })) return;

  const auto repository = PocketTtsResourceDownloader::ensureModels(directory_);
  // Recorded before the models load, so repoDir() and isMimiEncoderAvailable() can work even if a
  // later step throws.
  state_.with([&](State& state) { state.repoDirectory = repository; });

  // Models and constants are tested separately. If the constants fail to load, the models stay in
  // the state and the next call has only the constants left to do.
  const bool modelsLoaded = state_.with([](const State& state) {
    return state.condStep && state.flowlmStep && state.flowDecoder && state.mimiDecoder;
  });
  if (!modelsLoaded) {
    storeLogger().info("Loading PocketTTS CoreML models...");
    const auto start = std::chrono::steady_clock::now();
    // Collected locally and published together below, so a load that throws leaves none of the
    // four in the state. The order of `files` must match the assignments from `models`.
    std::shared_ptr<MLModel> models[4];
    const std::string_view files[4] = {Names::condStepFile, Names::flowlmStepFile, Names::flowDecoderFile,
                                       Names::mimiDecoderFile};
    for (int i = 0; i < 4; ++i) {
      models[i] = MLModel::load(repository / std::string(files[i]), configuration());
      storeLogger().info("Loaded " + std::string(files[i]));
    }
    state_.with([&](State& state) {
      state.condStep = models[0];
      state.flowlmStep = models[1];
      state.flowDecoder = models[2];
      state.mimiDecoder = models[3];
    });
    storeLogger().info("All PocketTTS models loaded in " + seconds(start) + "s");
  }

  if (!state_.with([](const State& state) { return state.constants != nullptr; })) {
    auto constants = PocketTtsResourceDownloader::ensureConstants(repository);
    state_.with([&](State& state) { state.constants = std::move(constants); });
    storeLogger().info("PocketTTS constants loaded");
  }
}

// This getter and those after it copy the pointer under the lock and throw when it is still empty.
// The copy keeps the model alive for as long as the caller holds it.
std::shared_ptr<MLModel> PocketTtsModelStore::condStep() const {
  return require(state_.with([](const State& s) { return s.condStep; }), "PocketTTS cond_step model not loaded");
}
std::shared_ptr<MLModel> PocketTtsModelStore::flowlmStep() const {
  return require(state_.with([](const State& s) { return s.flowlmStep; }), "PocketTTS flowlm_step model not loaded");
}
std::shared_ptr<MLModel> PocketTtsModelStore::flowDecoder() const {
  return require(state_.with([](const State& s) { return s.flowDecoder; }), "PocketTTS flow_decoder model not loaded");
}
std::shared_ptr<MLModel> PocketTtsModelStore::mimiDecoder() const {
  return require(state_.with([](const State& s) { return s.mimiDecoder; }), "PocketTTS mimi_decoder model not loaded");
}
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  return require(state_.with([](const State& s) { return s.constants; }), "PocketTTS constants not loaded");
}
std::filesystem::path PocketTtsModelStore::repoDir() const {
  return *require(state_.with([](const State& s) { return s.repoDirectory; }), "PocketTTS repository not loaded");
}
std::shared_ptr<MLModel> PocketTtsModelStore::mimiEncoder() const {
  return require(state_.with([](const State& s) { return s.mimiEncoder; }),
                 "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

// The lock is not held during the fetch, so two threads that miss the same voice may both fetch
// it, and the later result replaces the earlier one. Two spellings that clean to the same name
// share a file but take two cache entries. A cached voice is returned without needing the
// repository folder; a miss throws if that folder is not yet known.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
  auto cached = state_.with([&](const State& state) -> std::optional<PocketTtsVoiceData> {
    const auto found = state.voiceCache.find(voice);
    if (found == state.voiceCache.end()) return std::nullopt;
    return found->second;
  });
  if (cached) return std::move(*cached);
  auto data = PocketTtsResourceDownloader::ensureVoice(voice, repoDir());
  state_.with([&](State& state) { state.voiceCache[voice] = data; });
  return data;
}

// Uses the same folder lock as loadIfNeeded, so the two never download into one folder together.
// That mutex is not recursive: calling loadIfNeeded from inside this function would lock it twice
// on one thread.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  if (state_.with([](const State& state) { return state.mimiEncoder != nullptr; })) return;
  std::lock_guard folderLock(repositoryLock(PocketTtsResourceDownloader::repositoryFolder(directory_)));
  if (state_.with([](const State& state) { return state.mimiEncoder != nullptr; })) return;

  const auto encoderFolder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
  // The encoder lies directly in the repository folder, so its parent is the value loadIfNeeded
  // would record. The generation models are only put on disk here; synthesis still needs
  // loadIfNeeded.
  state_.with([&](State& state) {
    if (!state.repoDirectory) state.repoDirectory = encoderFolder.parent_path();
  });
  storeLogger().info("Loading Mimi encoder for voice cloning...");
  const auto start = std::chrono::steady_clock::now();
  auto encoder = MLModel::load(encoderFolder, configuration());
  state_.with([&](State& state) { state.mimiEncoder = std::move(encoder); });
  storeLogger().info("Mimi encoder loaded in " + seconds(start) + "s");
}

// Looks for the file on disk, not for a loaded model. Until a load has recorded the folder the
// answer is false, even if the encoder is already there.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  const auto repository = state_.with([](const State& s) { return s.repoDirectory; });
  return repository && pathExists(*repository / std::string(Names::mimiEncoderFile));
}

// Throws unless loadMimiEncoderIfNeeded has succeeded before. The temporary pointer from
// mimiEncoder() lives until the whole expression ends, which keeps the model alive while cloning
// runs; the overload below relies on the same.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::filesystem::path& audioFile) const {
  return PocketTtsVoiceCloner::cloneVoice(audioFile, *mimiEncoder());
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) const {
  return PocketTtsVoiceCloner::cloneVoice(samples, *mimiEncoder());
}

}  // namespace sonmark
