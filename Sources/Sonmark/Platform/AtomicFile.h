#pragma once

#include <filesystem>
#include <string_view>

namespace sonmark {

// A fresh hidden name beside `file`, for writing a file before renaming it into place.
std::filesystem::path stagingPath(const std::filesystem::path& file);

// Replaces `file` with `bytes` in one step: they are written to a staging file in the same
// folder, which is then renamed over it. A write that fails part-way (a full disk, a file-size
// limit) leaves the earlier file as it was and nothing staged behind. A regular file that is
// replaced keeps its permissions; a link in its place is replaced, not written through.
// Throws std::filesystem::filesystem_error with the system's error.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace sonmark
