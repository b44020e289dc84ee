/*
 * Provides lexicon files and voice embeddings from the Kokoro repository, stored in the Kokoro
 * folder and its "voices" subfolder. The two ensure methods first offer an existing file to
 * keepExisting and download only if it is not kept, with a size limit and a validator set on the
 * transfer. Voice ids are checked before a path or address is built from them. Failed transfers
 * reach callers mostly as TTSError::modelNotFound with the cause in the text.
 */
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
#include "Sonmark/TTS/TtsResourceFiles.h"

namespace sonmark {

namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
  static const AppLogger instance("TtsResourceDownloader");
  return instance;
}

TTSError voiceUnavailable(const std::string& voice, const std::string& reason) {
  return TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " + reason);
}

// The id becomes a path on disk and in the address: one that could leave the voices folder is
// refused before anything is touched.
void requireValidVoiceId(const std::string& voice) {
  if (!TtsResourceDownloader::isValidVoiceId(voice)) throw voiceUnavailable(voice, "invalid voice id");
}

// The id is percent-encoded for the address only; the file on disk uses it as it stands.
URL voiceURL(const std::string& voice) {
  return ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), "voices/" + percentEncodePath(voice) + ".json");
}

std::string voiceDescription(const std::string& voice) { return voice + " voice embedding JSON"; }

}  // namespace

fs::path TtsResourceDownloader::ensureLexiconFile(const std::string& name) {
  const fs::path folder = TtsModels::kokoroDirectory();
  // Outside the try block, so a folder that cannot be created is reported as a file system error,
  // not as a failed download.
  fs::create_directories(folder);
  const fs::path destination = folder / name;
  if (AssetDownloader::keepExisting(destination, name, TtsResourceFiles::checkLexiconFile, logger())) return destination;

  const URL remote = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), name);
  AssetDownloader::Descriptor descriptor(name, remote, destination, true,
                                         AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover));
  // Both must be set before `ensure` is called, since the descriptor carries them into the
  // transfer.
  descriptor.maximumBytes = TtsResourceFiles::maximumLexiconBytes;
  descriptor.validator = TtsResourceFiles::checkLexiconFile;
  try {
    return AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger());
  } catch (const std::exception& error) {
    // Covers every standard exception, including a failure to write the file, unlike
    // ensureVoiceEmbedding, which passes file system errors on unchanged.
    throw TTSError::modelNotFound("Failed to download " + name + ": " + error.what());
  }
}

// Refuses an empty id and one with a slash, backslash or control character. Dots are allowed
// because ".json" is appended: ".." becomes the plain file name "...json", not the parent folder.
bool TtsResourceDownloader::isValidVoiceId(std::string_view voice) {
  if (voice.empty()) return false;
  return unicode::allScalars(voice, [](char32_t c) {
    return c != U'/' && c != U'\\' && !unicode::isControl(c);
  });
}

fs::path TtsResourceDownloader::voicesDirectory() { return TtsModels::kokoroDirectory() / "voices"; }

// Returns the downloaded text without writing it to the voices folder or running
// checkVoiceEmbeddingFile; only the size is limited here.
std::string TtsResourceDownloader::downloadVoiceEmbedding(const std::string& voice) {
  requireValidVoiceId(voice);
  std::string body;
  try {
    body = AssetDownloader::fetchData(voiceURL(voice), voiceDescription(voice), DownloadUtils::sharedSession(), logger(),
                                      {}, TtsResourceFiles::maximumVoiceEmbeddingBytes);
  } catch (const std::exception& error) {
    throw voiceUnavailable(voice, error.what());
  }
  logger().info("Downloaded voice embedding JSON for " + voice);
  return body;
}

void TtsResourceDownloader::ensureVoiceEmbedding(const std::string& voice) {
  requireValidVoiceId(voice);
  const fs::path folder = voicesDirectory();
  fs::create_directories(folder);
  const fs::path file = folder / (voice + ".json");
  const std::string description = voiceDescription(voice);
  // An accepted file ends the call before any request is made.
  if (AssetDownloader::keepExisting(file, description, TtsResourceFiles::checkVoiceEmbeddingFile, logger())) return;

  const URL remote = voiceURL(voice);
  logger().debug("Fetching " + description + " from " + remote.absoluteString());
  // Streamed beside the file and checked as the voice reader reads it before it is kept.
  AssetDownloader::Descriptor descriptor(description, remote, file, false,
                                         AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover));
  descriptor.maximumBytes = TtsResourceFiles::maximumVoiceEmbeddingBytes;
  descriptor.validator = TtsResourceFiles::checkVoiceEmbeddingFile;
  try {
    AssetDownloader::download(descriptor, DownloadUtils::sharedSession());
  } catch (const fs::filesystem_error&) {
    throw;  // the file could not be written
  } catch (const std::exception& error) {
    throw voiceUnavailable(voice, error.what());
  }
  logger().info("Downloaded voice embedding JSON for " + voice);
  logger().info("Voice embedding cached: " + voice);
}

}  // namespace sonmark
