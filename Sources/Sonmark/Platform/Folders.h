#pragma once

#include <filesystem>

namespace sonmark::Folders {

// $XDG_DATA_HOME, else ~/.local/share (the "Application Support" folder).
std::filesystem::path applicationSupport();
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path caches();
// $TMPDIR, else /tmp.
std::filesystem::path temporary();
// $HOME, else the password database's entry.
std::filesystem::path home();

}  // namespace sonmark::Folders
