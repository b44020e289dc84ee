/*
 * Makes sure remote assets exist as local files, and fetches small payloads straight into memory.
 * ensure() first asks keepExisting() whether the present file will do, and otherwise calls
 * download(), which passes the body to the descriptor's data writer or file mover. A process-wide,
 * mutex-guarded record of checked files links the two: both add files that passed their validator,
 * and keepExisting() skips the check while a file's stamp is unchanged.
 */
#include "Sonmark/ModelDownload/AssetDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>

#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/Platform/AtomicFile.h"

namespace sonmark::AssetDownloader {
namespace {

namespace fs = std::filesystem;

bool isSuccess(const URLResponse& response) {
  return response.isHTTP && response.statusCode >= 200 && response.statusCode <= 299;
}

// Gives -1 for a response that is not HTTP, which isSuccess() rejects as well.
int statusOf(const URLResponse& response) {
  return response.isHTTP ? static_cast<int>(response.statusCode) : -1;
}

using DownloadUtils::detail::ItemStamp;
using DownloadUtils::detail::stampOf;

// Files that passed their check in this process, so that an asset ensured before every use is
// read once, not each time.
class CheckedFiles {
 public:
  bool contains(const fs::path& file, const ItemStamp& stamp) {
    std::lock_guard lock(mutex_);
    const auto found = stamps_.find(key(file));
    // A file whose stamp has changed since its check does not match, so it is validated again.
    return found != stamps_.end() && found->second == stamp;
  }
  void note(const fs::path& file) {
    const auto stamp = stampOf(file);
    std::lock_guard lock(mutex_);
    if (stamp) {
      stamps_[key(file)] = *stamp;
    } else {
      // Without a stamp nothing can be compared later, so an older entry must not remain.
      stamps_.erase(key(file));
    }
  }

 private:
  // Makes different spellings of one path share an entry: "a/../b" and "b" give the same key.
  // Symbolic links are not resolved.
  static std::string key(const fs::path& file) {
    std::error_code ignored;
    return fs::absolute(file, ignored).lexically_normal().string();
  }
  std::mutex mutex_;
  std::map<std::string, ItemStamp> stamps_;
};

CheckedFiles& checkedFiles() {
  static CheckedFiles files;
  return files;
}

}  // namespace

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
  writeFileAtomically(destination, bytes);
}

void defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
  // Not remove-then-move: a failed move would lose the earlier file.
  DownloadUtils::replaceItem(temporaryFile, destination);
}

bool keepExisting(const fs::path& file, std::string_view description, const Validator& validator,
                  const AppLogger& logger) {
  std::error_code error;
  const auto status = fs::status(file, error);
  if (!fs::exists(status)) return false;
  // Without a validator, existence is enough. Anything that is not a regular file, such as a
  // directory, is kept unchecked.
  if (!validator || !fs::is_regular_file(status)) return true;
  const auto stamp = stampOf(file);
  if (stamp && checkedFiles().contains(file, *stamp)) return true;
  // A validator rejects a file by throwing. The file is then removed and false returned, which
  // makes ensure() download it again.
  try {
    validator(file);
  } catch (const std::exception& failure) {
    logger.warning("Removing unusable " + std::string(description) + " at " + file.string() + ": " + failure.what());
    fs::remove(file, error);
    return false;
  }
  checkedFiles().note(file);
  return true;
}

std::uintmax_t download(const Descriptor& descriptor, const URLSession& session, std::stop_token token) {
  const fs::path& destination = descriptor.destinationURL;
  const URLRequest request(descriptor.remoteURL);
  if (const auto* writer = std::get_if<DataWriter>(&descriptor.transferMode.store)) {
    // Bytes held in memory have no file to check where the reader would look.
    if (descriptor.validator) {
      throw std::invalid_argument("A checked asset is received into a file: " + descriptor.description);
    }
    auto [bytes, response] = session.data(request, std::move(token), descriptor.maximumBytes);
    if (!isSuccess(response)) throw Error::invalidResponse(descriptor.description, statusOf(response));
    (*writer)(bytes, destination);
    return bytes.size();
  }
  const auto& mover = std::get<FileMover>(descriptor.transferMode.store);
  // Received beside the destination, so that the body never sits in memory and moving it into
  // place is one rename on the same file system.
  auto [received, response] = session.download(
      request, {}, std::move(token), {DownloadUtils::detail::stagingPath(destination), descriptor.maximumBytes});
  // Removes the received file on every way out, including a bad status or a throwing validator.
  // Once the file has been moved away, removing the missing path is not an error.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{received};
  if (!isSuccess(response)) throw Error::invalidResponse(descriptor.description, statusOf(response));
  // Runs before the move, so a rejected body never replaces the file already at the destination.
  if (descriptor.validator) descriptor.validator(received);
  // Must be read before the mover takes the file away from this path.
  const std::uintmax_t size = fs::file_size(received);
  mover(received, destination);
  // Records the file under its final path, so the next ensure() need not read it again.
  if (descriptor.validator) checkedFiles().note(destination);
  return size;
}

fs::path ensure(const Descriptor& descriptor, const URLSession& session, const AppLogger& logger,
                std::stop_token token) {
  const fs::path& destination = descriptor.destinationURL;
  if (descriptor.skipIfExists && keepExisting(destination, descriptor.description, descriptor.validator, logger)) {
    return destination;
  }
  // A bare file name has an empty parent path, for which there is no directory to create.
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());

  logger.info("Downloading " + descriptor.description + "\u2026");
  download(descriptor, session, std::move(token));
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string fetchData(const URL& url, std::string_view description, const URLSession& session,
                      const AppLogger& logger, std::stop_token token, std::size_t maximumBytes) {
  logger.debug("Fetching " + std::string(description) + " from " + url.absoluteString());
  auto [bytes, response] = session.data(URLRequest(url), std::move(token), maximumBytes);
  if (!isSuccess(response)) throw Error::invalidResponse(std::string(description), statusOf(response));
  // A structured binding is not moved implicitly on return, so without std::move the whole body
  // would be copied.
  return std::move(bytes);
}

}  // namespace sonmark::AssetDownloader
