/*
 * Reduces a model on disk to a short key taken from the names and lstat data of its items.
 * modelFingerprint normalises the path, collects the relative paths beneath a folder, sorts them
 * and feeds one line per item into a single SHA-256. A model that is not a folder gives a single
 * line under its own last path component.
 */
#include "Sonmark/ModelDownload/ModelFingerprint.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/Platform/Json.h"
#include "Sonmark/Platform/Sha256.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

// The platform's names for file types.
const char* fileTypeText(mode_t mode) {
  if (S_ISDIR(mode)) return "NSFileTypeDirectory";
  if (S_ISREG(mode)) return "NSFileTypeRegular";
  if (S_ISLNK(mode)) return "NSFileTypeSymbolicLink";
  if (S_ISSOCK(mode)) return "NSFileTypeSocket";
  if (S_ISCHR(mode)) return "NSFileTypeCharacterSpecial";
  if (S_ISBLK(mode)) return "NSFileTypeBlockSpecial";
  return "NSFileTypeUnknown";
}

// lstat describes a symbolic link itself, so a link inside the model counts with its own type and
// times, and its target is not looked at.
struct stat attributes(const fs::path& item) {
  struct stat info {};
  if (::lstat(item.c_str(), &info) != 0) {
    throw fs::filesystem_error("Cannot read the attributes of the model", item,
                               std::error_code(errno, std::generic_category()));
  }
  return info;
}

// Seconds from 1970 to the 2001 reference date.
constexpr double kReferenceDateOffset = 978307200.0;

// The offset comes off before the fraction goes on, since a double of smaller magnitude keeps more
// of the nanoseconds. For example, 978307201 s and 500000000 ns give 1.5.
std::string secondsText(const timespec& time) {
  return json::decimalText(static_cast<double>(time.tv_sec) - kReferenceDateOffset +
                           static_cast<double>(time.tv_nsec) / 1e9);
}

std::string fingerprintLine(const std::string& relative, const struct stat& info) {
  return relative + "|" + fileTypeText(info.st_mode) + "|" + std::to_string(static_cast<uint64_t>(info.st_size)) +
         "|" + secondsText(info.st_mtim) + "|" + secondsText(info.st_ctim) + "\n";
}

bool isHidden(const fs::path& item) { return item.filename().string().starts_with("."); }

}  // namespace

std::string modelFingerprint(const fs::path& model) {
  const fs::path root = CompiledModelCache::normalPath(model);
  Sha256 digest;
  const struct stat rootInfo = attributes(root);
  if (!S_ISDIR(rootInfo.st_mode)) {
    digest.update(fingerprintLine(CompiledModelCache::lastComponent(root), rootInfo));
    return Sha256::hex(digest.finish(), 8);
  }

  std::vector<std::string> relatives;
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (isHidden(walk->path())) {
      // Without this the walk would still descend into a hidden folder and pick up its contents.
      walk.disable_recursion_pending();
      continue;
    }
    relatives.push_back(walk->path().lexically_relative(root).string());
  }
  // A walk cut short would key the entry on part of the model.
  if (error) throw fs::filesystem_error("Cannot list the model", root, error);
  // Directory order is unspecified, so unsorted lines could give an unchanged model a different
  // fingerprint.
  std::sort(relatives.begin(), relatives.end());
  for (const auto& relative : relatives) digest.update(fingerprintLine(relative, attributes(root / relative)));
  return Sha256::hex(digest.finish(), 8);
}

}  // namespace sonmark
