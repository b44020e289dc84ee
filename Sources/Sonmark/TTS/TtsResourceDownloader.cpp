#include "Sonmark/TTS/TtsResourceDownloader.h"

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/AssetDownloader.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Sonmark/ModelDownload/Repo.h"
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

}  // namespace sonmark
