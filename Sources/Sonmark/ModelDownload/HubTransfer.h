#pragma once

// File transfers from the model hub into local folders, shared by every hub downloader.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "Sonmark/Platform/Network/URLSession.h"

namespace sonmark::DownloadUtils {

// A transfer on the shared session into a temporary file "SonmarkDownload-<UUID>" that the
// caller then owns, with the running byte count of this file reported while it arrives. Throws
// HuggingFaceDownloadError::invalidResponse when the answer is not HTTP; never leaves the
// temporary file behind when it throws.
std::pair<std::filesystem::path, URLResponse> downloadWithProgress(
    const URLRequest& request,
    const std::function<void(std::int64_t written, std::int64_t expected)>& onProgress,
    std::stop_token token);

// Puts `source` at `destination`, replacing a file there in one step: either the new file is
// in place or the old one is untouched. A folder at `destination` fails it and stays. Works
// across file systems. `source` is gone afterwards only on success.
void replaceItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// A file a transfer left in the temporary folder, removed (ignoring failure) when the owner goes
// unless it was moved into place.
class TemporaryDownload {
 public:
  explicit TemporaryDownload(std::filesystem::path file) : file_(std::move(file)) {}
  ~TemporaryDownload();
  TemporaryDownload(const TemporaryDownload&) = delete;
  TemporaryDownload& operator=(const TemporaryDownload&) = delete;

  const std::filesystem::path& path() const { return file_; }
  // replaceItem into `destination`; afterwards there is nothing left to remove.
  void moveTo(const std::filesystem::path& destination);

 private:
  std::filesystem::path file_;
};

// Whether a path from a hub listing could place a file anywhere but under the folder it is
// stored in: an absolute path, an empty, "." or ".." component, a backslash (a separator
// elsewhere) or a NUL (which cuts the path short where the system reads it).
bool escapesFolder(std::string_view path);

}  // namespace sonmark::DownloadUtils
