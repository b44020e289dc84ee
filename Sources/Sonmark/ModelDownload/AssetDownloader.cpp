#include "Sonmark/ModelDownload/AssetDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/Platform/AtomicFile.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark::AssetDownloader {
namespace {

namespace fs = std::filesystem;

bool isSuccess(const URLResponse& response) {
  return response.isHTTP && response.statusCode >= 200 && response.statusCode <= 299;
}

int statusOf(const URLResponse& response) {
  return response.isHTTP ? static_cast<int>(response.statusCode) : -1;
}

}  // namespace

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
  writeFileAtomically(destination, bytes);
}

void defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
  // Not remove-then-move: a failed move would lose the earlier file.
  DownloadUtils::replaceItem(temporaryFile, destination);
}

fs::path ensure(const Descriptor& descriptor, const URLSession& session, const AppLogger& logger,
                std::stop_token token) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code error;
  if (descriptor.skipIfExists && fs::exists(destination, error)) return destination;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());

  logger.info("Downloading " + descriptor.description + "\u2026");
  URLRequest request(descriptor.remoteURL);
  if (const auto* writer = std::get_if<DataWriter>(&descriptor.transferMode.store)) {
    auto [bytes, response] = session.data(request, std::move(token));
    if (!isSuccess(response)) {
      throw Error::invalidResponse(descriptor.description, statusOf(response));
    }
    (*writer)(bytes, destination);
  } else {
    const auto& mover = std::get<FileMover>(descriptor.transferMode.store);
    auto [temporary, response] = session.download(request, {}, std::move(token));
    struct Cleanup {
      fs::path path;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    } cleanup{temporary};
    if (!isSuccess(response)) {
      throw Error::invalidResponse(descriptor.description, statusOf(response));
    }
    mover(temporary, destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string fetchData(const URL& url, std::string_view description, const URLSession& session,
                      const AppLogger& logger, std::stop_token token) {
  logger.debug("Fetching " + std::string(description) + " from " + url.absoluteString());
  auto [bytes, response] = session.data(URLRequest(url), std::move(token));
  if (!isSuccess(response)) throw Error::invalidResponse(std::string(description), statusOf(response));
  return std::move(bytes);
}

}  // namespace sonmark::AssetDownloader
