#pragma once

// What the bundles of a model folder hold and need, read before anything is loaded: kind,
// dialect and opset, functions and states, the element types of their weights, each op with its
// count, and whatever the executor does not support.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonmark/Platform/CoreML/BundleReader.h"

namespace sonmark::coreml {

struct BundleCensus {
  struct FunctionEntry {
    std::string name;
    std::string opset;
    bool isDefault = false;
    std::vector<std::string> states;  // "k_cache state<tensor<fp16, [1, 4]>>"
  };

  std::filesystem::path path;
  std::optional<BundleKind> kind;
  std::string form;  // "model.mil, program(1.3)", "Model protobuf, specification 9"
  std::vector<FunctionEntry> functions;
  // By name, each with its count.
  std::vector<std::pair<std::string, int64_t>> weightTypes;  // records of each element type
  std::vector<std::pair<std::string, int64_t>> operations;
  // Ops and constructs the executor does not run, each with its count.
  std::vector<std::pair<std::string, int64_t>> unsupported;
  // Why the bundle could not be read, or why it cannot run at all.
  std::string error;

  bool runnable() const { return error.empty() && unsupported.empty(); }
};

// What keeps the executor from running a program, each with its count: ops it does not know
// ("op foo") and cases of known ones it refuses ("conv (statement at line 12 (y)): …").
using ProgramCheck = std::function<std::vector<std::pair<std::string, int64_t>>(const MLProgramBundle&)>;

// Reads one bundle. Never throws for what the bundle holds: its failures, and any fault of the
// reader or the check on the way, go to `error`.
BundleCensus takeCensus(const std::filesystem::path& bundle, const ProgramCheck& check);

// The bundles at `path`: the path itself when it is a bundle, else every "*.mlmodelc" and
// "*.mlpackage" folder below it, in name order, without descending into bundles or following
// links.
std::vector<std::filesystem::path> findBundles(const std::filesystem::path& path);

// The census as text, one indented line per fact after a line naming the bundle.
std::string describeCensus(const BundleCensus& census);

}  // namespace sonmark::coreml
