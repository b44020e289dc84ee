#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonmark::testing {

// A model hub on 127.0.0.1 (free port) serving repositories from a folder:
//   GET /api/models/<org>/<repo>/tree/main[/<folder>]  -> JSON listing of <root>/<org>/<repo>/...
//   GET /<org>/<repo>/resolve/main/<path>             -> the file's bytes
// Switches make it misbehave the ways a real hub does; every request is logged.
// Point REGISTRY_URL (or ModelRegistry::setBaseURL) at baseURL().
class FakeHub {
 public:
  struct Request {
    std::string method;
    std::string path;    // decoded
    std::string target;  // as sent, with query
    std::optional<std::string> authorization;
  };

  // Serves `root`; without one, a private temporary folder.
  explicit FakeHub(std::filesystem::path root = {});
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  const std::filesystem::path& root() const;
  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:<port>", no trailing slash

  // <root>/<org>/<repo>, the folder a repository id is served from.
  std::filesystem::path repoFolder(std::string_view repoId) const;
  // Writes a file of the repository, creating folders; returns its path on disk.
  std::filesystem::path addFile(std::string_view repoId, std::string_view path,
                                std::string_view contents);

  // Answers requests whose path contains `pathFragment` (every request when empty) with
  // `status` and `body`, for `times` requests (-1: until cleared). Rules are checked in order.
  void failRequests(int status, std::string pathFragment = {}, int times = -1,
                    std::string body = {}, std::string contentType = "application/json");
  void clearFailures();

  // Listings answer with an HTML page (status 200).
  void setHTMLListings(bool enabled);
  // Listings answer with a JSON object instead of an array.
  void setListingNotArray(bool enabled);
  // Listing entries carry no "size".
  void setOmitSizes(bool enabled);
  // Files are sent chunked, without a Content-Length.
  void setChunked(bool enabled);
  // Files are sent `chunkBytes` at a time with `delay` between chunks (0 bytes: at once).
  void setSlowTransfer(std::size_t chunkBytes, std::chrono::milliseconds delay);
  // Files send their headers at once and their first body byte only after `delay`.
  void setFirstByteDelay(std::chrono::milliseconds delay);
  // File bodies stop after `keepBytes` and are sent without a length, ending with the
  // connection: a short body that looks complete. std::nullopt turns it off.
  void setShortBodies(std::optional<std::size_t> keepBytes);
  // Every listing also names `count` sub-folders "<folder>/d<i>" that list the same way, so the
  // tree has no end: 1 makes an endless chain, more make it wider at every level. 0 turns it off.
  void setPhantomFolders(int count);
  // Listings begin with `bytes` of white space (0: none), generated while they are sent, with a
  // declared length or chunked without one.
  void setListingPadding(std::size_t bytes, bool declaredLength);
  // File requests, whatever their path, answer with `bytes` of 'x' made while they are sent, with
  // a declared length or chunked without one: a body far longer than its file. 0 turns it off.
  void setEndlessFiles(std::size_t bytes, bool declaredLength);
  // Appends raw entries (for example hostile paths) to the listing of one folder.
  void addListingEntries(std::string_view repoId, std::string_view folder, nlohmann::json entries);
  // File requests answer 302 to `targetBase` + the same target; std::nullopt turns it off.
  void setRedirectFiles(std::optional<std::string> targetBase);

  std::vector<Request> requests() const;
  // Requests whose decoded path contains `pathFragment`.
  std::size_t requestCount(std::string_view pathFragment = {}) const;
  std::size_t listingRequestCount() const { return requestCount("/api/models/"); }
  std::size_t fileRequestCount() const { return requestCount("/resolve/main/"); }
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonmark::testing
