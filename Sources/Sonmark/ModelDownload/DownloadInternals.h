#pragma once

// Shared by the downloader's own sources only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <utility>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/HubTransfer.h"
#include "Sonmark/Platform/Network/URLSession.h"

namespace sonmark::DownloadUtils::detail {

// A fresh hidden name beside `destination`, for writing a file before renaming it into place.
std::filesystem::path stagingPath(const std::filesystem::path& destination);

// a + b, held at the largest value instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace sonmark::DownloadUtils::detail
