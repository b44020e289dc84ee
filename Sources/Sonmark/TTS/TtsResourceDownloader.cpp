#include "Sonmark/TTS/TtsResourceDownloader.h"

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/ModelDownload/AssetDownloader.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/Network/URL.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TtsModels.h"

namespace sonmark {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("TtsResourceDownloader");
  return instance;
}

}  // namespace

std::filesystem::path TtsResourceDownloader::ensureLexiconFile(const std::string& name) {
  const std::filesystem::path folder = TtsModels::kokoroDirectory();
  std::filesystem::create_directories(folder);
  const std::filesystem::path destination = folder / name;
  if (std::filesystem::exists(destination)) return destination;

  const URL remote = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), name);
  const AssetDownloader::Descriptor descriptor(name, remote, destination, true,
                                               AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter));
  try {
    return AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger());
  } catch (const std::exception& error) {
    throw TTSError::modelNotFound("Failed to download " + name + ": " + error.what());
  }
}

bool TtsResourceDownloader::isValidVoiceId(std::string_view voice) {
  if (voice.empty()) return false;
  return unicode::allScalars(voice, [](char32_t c) {
    return c != U'/' && c != U'\\' && !unicode::isControl(c);
  });
}

std::filesystem::path TtsResourceDownloader::voicesDirectory() { return TtsModels::kokoroDirectory() / "voices"; }

std::string TtsResourceDownloader::downloadVoiceEmbedding(const std::string& voice) {
  // The id becomes a path on disk and in the address: one that could leave the voices folder
  // is refused before anything is touched.
  if (!isValidVoiceId(voice)) throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": invalid voice id");
  const URL remote =
      ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), "voices/" + percentEncodePath(voice) + ".json");
  const std::string description = voice + " voice embedding JSON";
  logger().debug("Fetching " + description + " from " + remote.absoluteString());
  try {
    auto [body, response] = DownloadUtils::sharedSession().data(URLRequest(remote));
    if (!response.isHTTP || response.statusCode < 200 || response.statusCode > 299) {
      throw AssetDownloader::Error::invalidResponse(description, response.isHTTP ? static_cast<int>(response.statusCode) : -1);
    }
    logger().info("Downloaded voice embedding JSON for " + voice);
    return std::move(body);
  } catch (const TTSError&) {
    throw;
  } catch (const std::exception& error) {
    throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " + error.what());
  }
}

void TtsResourceDownloader::ensureVoiceEmbedding(const std::string& voice) {
  if (!isValidVoiceId(voice)) throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": invalid voice id");
  const std::filesystem::path folder = voicesDirectory();
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / (voice + ".json");
  if (std::filesystem::exists(file)) return;
  AssetDownloader::defaultDataWriter(downloadVoiceEmbedding(voice), file);
  logger().info("Voice embedding cached: " + voice);
}

}  // namespace sonmark
