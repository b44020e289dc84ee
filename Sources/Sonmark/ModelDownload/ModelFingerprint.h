#pragma once

#include <filesystem>
#include <string>

namespace sonmark {

// What a model file or folder holds, as compiled-model caches key their entries: 16 hex digits of
// a SHA-256 over one line per item, "relative path|type|size|modified|changed\n" in the order of
// the relative paths, for the model itself when it is a file and for everything beneath it when
// it is a folder (names starting with "." skipped, with all they hold; the folder's own line left
// out, so that such names do not count). Times are seconds since 2001-01-01 as the shortest
// decimal that reads back. The status-change time is there because a file rewritten in place
// keeps its folder's time, and one given back its size and modification time (cp -p, touch -r,
// an archive's times) still changes it: no call can set it. Contents are never read, so a check
// costs a walk of the folder however large its weights. Throws std::filesystem::filesystem_error
// when the model or an item beneath it cannot be read.
std::string modelFingerprint(const std::filesystem::path& model);

}  // namespace sonmark
