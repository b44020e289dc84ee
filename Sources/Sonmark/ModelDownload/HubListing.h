#pragma once

// The walk over a repository's tree listings on the model hub, shared by every hub downloader:
// each keeps its own request, its own reading of an answer and its own choice of entries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/Platform/Network/URLSession.h"

namespace sonmark::DownloadUtils {

// What one walk may take from a hub, far beyond any real repository: a hub that lists deeper
// folders at every level, or without end, fails with a clear error instead.
inline constexpr std::size_t kMaximumFolderDepth = 32;
inline constexpr std::size_t kMaximumListings = 1000;
inline constexpr std::size_t kMaximumListedFiles = 100000;
inline constexpr std::size_t kMaximumListingBytes = std::size_t{64} << 20;

// One entry of a folder's listing: "path" from the repository root, "type" ("file",
// "directory" or anything else) and "size" (-1 when unknown).
struct ListingEntry {
  std::string path;
  std::string type;
  std::int64_t size = -1;
};

struct ListedFile {
  std::string path;
  std::int64_t size = -1;
};

struct ListingWalk {
  // The request for one folder's listing; "" is the repository root.
  std::function<URLRequest(const std::string& folder)> request;
  // The entries of one answer in listing order; throws whatever the caller's rules make of an
  // answer that is no listing.
  std::function<std::vector<ListingEntry>(const std::string& body, const URLResponse& response,
                                          const std::string& folder)>
      read;
  // Which directories are listed and which files are kept.
  std::function<bool(const ListingEntry&)> follow;
  std::function<bool(const ListingEntry&)> select;
};

// Lists from `start` depth first in listing order: a followed directory is listed where it
// stands, before the entries after it. A folder named again is listed once; an entry whose path
// could leave the folder it is stored in is skipped. Fails with
// HuggingFaceDownloadError::downloadFailed for a listed path with a control character, folders
// nested deeper than kMaximumFolderDepth, more than kMaximumListings folders to list, more than
// kMaximumListedFiles files, or one answer beyond kMaximumListingBytes (the rest of it unread).
std::vector<ListedFile> walkListing(const std::string& start, const ListingWalk& walk,
                                    const std::stop_token& token = {});

}  // namespace sonmark::DownloadUtils
