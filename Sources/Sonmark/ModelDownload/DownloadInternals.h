#pragma once

// Shared by the downloader's own sources only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/HubTransfer.h"
#include "Sonmark/Platform/AtomicFile.h"
#include "Sonmark/Platform/Network/URLSession.h"

namespace sonmark::DownloadUtils::detail {

// The atomic writer's staging names, for the downloader's files written before they are renamed.
using sonmark::stagingPath;

// a + b, held at the largest value instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

// What tells one version of a file or folder from another without reading it: the item itself,
// its size and its modification time.
struct ItemStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;

  bool operator==(const ItemStamp&) const = default;
};

// The stamp of the item at `path` (links followed), none when it cannot be read.
std::optional<ItemStamp> stampOf(const std::filesystem::path& path);

// A listed path as a message can show it: control characters escaped.
std::string printable(std::string_view path);

// A hub answer the downloader will not act on: downloadFailed for `path` with the reason.
HuggingFaceDownloadError refused(std::string path, std::string description);

}  // namespace sonmark::DownloadUtils::detail
