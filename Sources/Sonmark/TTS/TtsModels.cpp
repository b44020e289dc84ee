#include "Sonmark/TTS/TtsModels.h"

#include "Sonmark/Platform/Folders.h"

namespace sonmark {

std::filesystem::path TtsModels::cacheDirectoryURL() {
  const std::filesystem::path folder = Folders::home() / ".cache" / "sonmark";
  // Anything already standing there, even a file, is left alone.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder))) std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace sonmark
