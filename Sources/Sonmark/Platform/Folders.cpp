/*
 * Finds the user's base folders from environment variables, with fixed fallbacks. An empty path
 * from absoluteEnv means unset, empty or relative, and each caller then moves on to its next
 * choice. The paths are only computed: nothing here creates a folder or checks that it exists.
 */
#include "Sonmark/Platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace sonmark::Folders {
namespace {

// XDG requires absolute paths; a relative value is ignored as the standard says.
std::filesystem::path absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path{};
}

}  // namespace

std::filesystem::path home() {
  if (auto path = absoluteEnv("HOME"); !path.empty()) return path;
  // The returned path copies pw_dir, since entry points into storage the C library reuses.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path applicationSupport() {
  if (auto path = absoluteEnv("XDG_DATA_HOME"); !path.empty()) return path;
  return home() / ".local" / "share";
}

std::filesystem::path caches() {
  if (auto path = absoluteEnv("XDG_CACHE_HOME"); !path.empty()) return path;
  return home() / ".cache";
}

std::filesystem::path temporary() {
  if (auto path = absoluteEnv("TMPDIR"); !path.empty()) return path;
  return "/tmp";
}

}  // namespace sonmark::Folders
