#pragma once

// Shared by the downloader's own sources only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <utility>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/URLSession.h"

namespace sonmark::DownloadUtils::detail {

const AppLogger& logger();

// A transfer into a temporary file "SonmarkDownload-<UUID>" that the caller then owns, with
// the running byte count of this file reported while it arrives. Throws invalidResponse
// when the answer is not HTTP; never leaves the temporary file behind when it throws.
std::pair<std::filesystem::path, URLResponse> downloadWithProgress(
    const URLRequest& request,
    const std::function<void(std::int64_t written, std::int64_t expected)>& onProgress,
    std::stop_token token);

// Puts `source` at `destination`, replacing a file there in one step: either the new file is
// in place or the old one is untouched. A folder at `destination` fails it and stays. Works
// across file systems. `source` is gone afterwards only on success.
void replaceItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// A fresh hidden name beside `destination`, for writing a file before renaming it into place.
std::filesystem::path stagingPath(const std::filesystem::path& destination);

// a + b, held at the largest value instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace sonmark::DownloadUtils::detail
