#pragma once

// What a load of an ML program makes before it picks its runtime form, kept on disk: the
// program's function lowered to TorchScript, compiled and frozen (equal weights merged), with
// the budget the lowering spent. A second load of the same bundle reads that and freezes it
// again, which on a frozen module costs little, instead of lowering, decoding every weight and
// merging them again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Sonmark/Platform/ModelRuntime/Memory/LoadBudget.h"

namespace torch::jit {
struct Module;
}

namespace sonmark {

// The folder of the entries: "Sonmark/LoweredPrograms" in the caches folder.
std::filesystem::path loweredProgramCacheFolder();

// The cache key of a bundle's function: a digest of the bundle's absolute path, the path, type,
// size, modification and status-change time and inode of everything beneath it, the function,
// libtorch's version and the build of the code that lowers. Empty, which disables the cache for
// the load, when the bundle cannot be walked or the code has no build id to tell its builds
// apart: an entry of another lowering would run another computation.
std::string loweredProgramKey(const std::filesystem::path& bundle, const std::string& function);

// The module stored under the key, into `module`, and the budget the lowering spent; nothing
// for a key not stored or an entry that does not check (another key, a wrong length or checksum,
// an archive libtorch cannot read), which is then removed.
std::optional<LoadBudget> readLoweredProgram(const std::string& key, torch::jit::Module& module);

// Stores the frozen module under the key, its weights as buffers read once each (a frozen
// module saved as it is would hold them as constants written at every use, which libtorch
// compares pair by pair when it reads them back): written beside the entry and renamed over it, so that
// concurrent loads read a whole entry or none; the oldest entries beyond a bound in count and
// bytes are removed. Failures to write (a full disk, a folder that cannot be written) are
// logged and otherwise ignored: the next load lowers again.
void storeLoweredProgram(const std::string& key, const torch::jit::Module& module, const LoadBudget& budget);

}  // namespace sonmark
