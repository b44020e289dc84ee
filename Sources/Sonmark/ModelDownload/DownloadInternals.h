#pragma once

// Shared by the downloader's own sources only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <utility>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/HubTransfer.h"
#include "Sonmark/Platform/AtomicFile.h"
#include "Sonmark/Platform/URLSession.h"

namespace sonmark::DownloadUtils::detail {

// The atomic writer's staging names, for the downloader's files written before they are renamed.
using sonmark::stagingPath;

// a + b, held at the largest value instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace sonmark::DownloadUtils::detail
