#pragma once

#include <filesystem>

#include "Sonmark/ModelDownload/DownloadUtils.h"

namespace sonmark {

// Fetches the Granite NAR bundle from the model hub, taking only what the recogniser needs: the
// two window packages and the small root files (manifest, mel filters, tokenizer, …).
namespace GraniteAsrBundleDownloader {

inline constexpr const char* repository = "Kestrane/granite-speech-4.1-2b-nar-coreml";

// Lists the repository, downloads every wanted file that is not yet in `folder` (one at a
// time, in listing order), then checks that the required root files and packages are there.
// Progress: 0.0 while listing, then k/n after the k-th of n files. Listings carry the hub
// token; file requests do not. The listing keeps the bounds and refusals of
// DownloadUtils::walkListing. A file answer that is not HTTP 2xx fails with modelNotFound naming
// the path; files stored before a failure stay.
void download(const std::filesystem::path& folder, const DownloadUtils::ProgressHandler& progressHandler = {});

}  // namespace GraniteAsrBundleDownloader

}  // namespace sonmark
