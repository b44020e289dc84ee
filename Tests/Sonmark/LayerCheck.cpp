/*
 * Reads the layer table, walks the source files and turns includes that break a rule into lines of
 * text. The table has to load first, since a file's folder and the folder it includes are both
 * resolved to a listed owner and then compared by layer number. Only include lines are parsed, so
 * a named header need not exist.
 */
#include "Sonmark/LayerCheck.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace sonmark::testing {
namespace {

namespace fs = std::filesystem;

// Folder (relative to Sources/Sonmark) to its layer, 0 at the bottom.
using LayerTable = std::map<std::string, int>;

// A line that is neither empty nor a # comment is one layer, and the folders on it share its
// number.
LayerTable readTable(const fs::path& file, std::vector<std::string>& violations) {
  LayerTable table;
  std::ifstream in(file);
  if (!in) {
    violations.push_back("cannot read " + file.string());
    return table;
  }
  std::string line;
  int layer = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream words(line);
    std::string folder;
    while (words >> folder) {
      // emplace leaves an existing entry alone, so a folder listed twice is reported and keeps its
      // first layer.
      if (!table.emplace(folder, layer).second) {
        violations.push_back("Layers.txt lists " + folder + " twice");
      }
    }
    ++layer;
  }
  return table;
}

// The listed folder that `folder` belongs to: itself or its nearest listed parent.
std::optional<std::string> owner(const LayerTable& table, const std::string& folder) {
  // ASR/Parakeet/Streaming is tried first, then ASR/Parakeet, then ASR; the empty path after that
  // ends the search.
  for (fs::path candidate = folder; !candidate.empty(); candidate = candidate.parent_path()) {
    if (table.count(candidate.string()) != 0) return candidate.string();
  }
  return std::nullopt;
}

bool isSourceFile(const fs::path& file) {
  const auto extension = file.extension();
  return extension == ".h" || extension == ".hpp" || extension == ".cpp" || extension == ".cc";
}

std::vector<fs::path> sourceFiles(const fs::path& root) {
  std::vector<fs::path> files;
  if (!fs::is_directory(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && isSourceFile(entry.path())) files.push_back(entry.path());
  }
  // Directory iteration has no set order; sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

struct Include {
  bool quoted;
  std::string name;
};

std::vector<Include> includesOf(const fs::path& file) {
  // Spaces around the # are accepted, while a line that starts with // does not match. Group 1
  // holds the opening delimiter, which tells quoted from angle includes.
  static const std::regex pattern(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  std::vector<Include> includes;
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, pattern)) includes.push_back({match[1] == "\"", match[2]});
  }
  return includes;
}

// The one folder (with its rooms) whose sources include libtorch and oneDNN: every header, and
// every other folder, keeps them out of what its includers compile.
constexpr const char* kModelRuntime = "Platform/ModelRuntime";

bool isTorchHeader(const std::string& name) {
  for (const char* prefix : {"torch/", "ATen/", "c10/", "caffe2/"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// oneapi/dnnl/dnnl.hpp, or the same headers by their old place (dnnl.hpp, dnnl_types.h).
bool isOneDnnHeader(const std::string& name) {
  return name.rfind("oneapi/dnnl/", 0) == 0 || name.rfind("dnnl", 0) == 0;
}

}  // namespace

std::vector<std::string> layerViolations(const fs::path& sources) {
  std::vector<std::string> violations;
  const fs::path library = sources / "Sonmark";
  const LayerTable table = readTable(library / "Layers.txt", violations);
  // Without any layers every folder would look unlisted, so only what readTable reported is
  // returned.
  if (table.empty()) return violations;

  for (const auto& file : sourceFiles(sources)) {
    const fs::path relative = fs::relative(file, sources);
    const bool inLibrary = *relative.begin() == "Sonmark";
    // Stays empty for programs outside the library: they skip the layer comparison, but the
    // library folders they include must still be listed.
    std::optional<std::string> from;
    if (inLibrary) {
      const std::string folder = fs::relative(file.parent_path(), library).lexically_normal().string();
      from = owner(table, folder == "." ? "" : folder);
      if (!from) {
        violations.push_back(relative.string() + ": folder " + folder + " is not in Layers.txt");
        continue;
      }
    }
    for (const auto& include : includesOf(file)) {
      const std::string where = relative.string() + " includes " + include.name;
      if (!include.quoted) {
        // The added slash admits rooms such as Platform/ModelRuntime/Kernels but not a sibling
        // whose name merely begins with ModelRuntime.
        const bool inRuntime = from && (*from == kModelRuntime || from->rfind(std::string(kModelRuntime) + "/", 0) == 0);
        const bool runtimeSource = inRuntime && file.extension() == ".cpp";
        const char* runtimeLibrary =
            isTorchHeader(include.name) ? "libtorch" : isOneDnnHeader(include.name) ? "oneDNN" : nullptr;
        if (runtimeLibrary != nullptr && !runtimeSource) {
          violations.push_back(where + ": only " + kModelRuntime + " sources include " + runtimeLibrary);
        }
        continue;
      }
      if (include.name.rfind("Sonmark/", 0) != 0) {
        if (inLibrary) violations.push_back(where + ": library headers are named from Sonmark/");
        continue;
      }
      // 8 is the length of "Sonmark/", so Sonmark/ASR/Parakeet/AsrManager.h gives ASR/Parakeet.
      const std::string folder = fs::path(include.name.substr(8)).parent_path().string();
      const auto to = owner(table, folder);
      if (!to) {
        violations.push_back(where + ": folder " + folder + " is not in Layers.txt");
      } else if (from && *to != *from && table.at(*to) >= table.at(*from)) {
        // Unless both sides have the same owner, an include must point to a strictly lower layer,
        // so two folders on one layer cannot include each other.
        violations.push_back(where + ": " + *from + " may not include " + *to);
      }
    }
  }
  return violations;
}

}  // namespace sonmark::testing
