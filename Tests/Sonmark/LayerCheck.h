#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sonmark::testing {

// Checks the include edges of a source tree against its layer table (Sources/Sonmark/Layers.txt):
// every `#include "Sonmark/<folder>/..."` in the library, whether the table allows it; that the
// library names its own headers by their full path; and that only the sources of Platform/ModelRuntime
// and its rooms include libtorch and oneDNN. Returns one line per violation, empty when the tree keeps to the
// table.
std::vector<std::string> layerViolations(const std::filesystem::path& sources);

}  // namespace sonmark::testing
