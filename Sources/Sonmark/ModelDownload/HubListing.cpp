#include "Sonmark/ModelDownload/HubListing.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/HubTransfer.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark::DownloadUtils {

namespace detail {

std::string printable(std::string_view path) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

HuggingFaceDownloadError refused(std::string path, std::string description) {
  return HuggingFaceDownloadError::downloadFailed(std::move(path),
                                                  PlatformError{"DownloadUtils", 0, std::move(description)});
}

}  // namespace detail

namespace {

using detail::printable;
using detail::refused;

// A NUL would cut the path short where the system reads it, so that "a/..\0x" names "a/..";
// no other control character belongs in a file name either.
bool hasControlCharacter(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string listingName(std::string_view folder) {
  return "the listing of " + (folder.empty() ? std::string("the repository") : printable(folder));
}

// One listing request for `folder`: the entries a walk may look at, in listing order.
std::vector<ListingEntry> listFolder(const ListingWalk& walk, const std::string& folder,
                                     const std::stop_token& token) {
  checkCancellation(token);
  std::string body;
  URLResponse response;
  try {
    std::tie(body, response) = sharedSession().data(walk.request(folder), token, kMaximumListingBytes);
  } catch (const URLResponseTooLargeError& error) {
    throw HuggingFaceDownloadError::downloadFailed(listingName(folder), error.error());
  }
  std::vector<ListingEntry> entries = walk.read(body, response, folder);
  for (const ListingEntry& entry : entries) {
    if (hasControlCharacter(entry.path)) {
      throw refused(printable(entry.path), "The listing names a path with a control character");
    }
  }
  std::erase_if(entries, [](const ListingEntry& entry) { return escapesFolder(entry.path); });
  return entries;
}

}  // namespace

// Iterative, so that depth costs no stack; the bounds end a hostile hub's walk with an error
// instead of holding the download for ever.
std::vector<ListedFile> walkListing(const std::string& start, const ListingWalk& walk,
                                    const std::stop_token& token) {
  struct Level {
    std::vector<ListingEntry> entries;  // only those followed or selected
    std::size_t next = 0;
  };
  std::vector<ListedFile> files;
  std::vector<Level> levels;
  std::set<std::string> listed;
  std::size_t listings = 0;
  std::size_t pendingFolders = 0;
  auto list = [&](const std::string& folder) {
    // A listing that names a folder again would otherwise be walked without end.
    if (!listed.insert(folder).second) return;
    if (levels.size() >= kMaximumFolderDepth) {
      throw refused(listingName(folder),
                    "The folders are nested deeper than " + std::to_string(kMaximumFolderDepth) + " levels");
    }
    ++listings;
    Level level;
    for (ListingEntry& entry : listFolder(walk, folder, token)) {
      if (entry.type == "directory" && walk.follow(entry)) {
        ++pendingFolders;
        level.entries.push_back(std::move(entry));
      } else if (entry.type == "file" && walk.select(entry)) {
        level.entries.push_back(std::move(entry));
      }
    }
    if (listings + pendingFolders > kMaximumListings) {
      throw refused(listingName(folder),
                    "The repository has more than " + std::to_string(kMaximumListings) + " folders to list");
    }
    levels.push_back(std::move(level));
  };

  list(start);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    ListingEntry entry = std::move(level.entries[level.next++]);
    if (entry.type == "directory") {
      --pendingFolders;
      list(entry.path);
    } else {
      if (files.size() >= kMaximumListedFiles) {
        throw refused(printable(entry.path),
                      "The repository lists more than " + std::to_string(kMaximumListedFiles) + " files");
      }
      files.push_back({std::move(entry.path), entry.size});
    }
  }
  return files;
}

}  // namespace sonmark::DownloadUtils
