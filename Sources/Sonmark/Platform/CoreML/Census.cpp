/*
 * Surveys Core ML bundles without running them. findBundles turns a path into a list of bundles,
 * takeCensus reads one of them into a BundleCensus, and describeCensus renders that as text. For
 * ML programs and packages, count walks the parsed program, the model description and the weight
 * records, tallying into maps so that each list comes out in name order. Failures while reading
 * land in the census's error text, and together with the unsupported list they decide whether the
 * bundle is reported as one that runs.
 */
#include "Sonmark/Platform/CoreML/Census.h"

#include <algorithm>
#include <map>

#include "Sonmark/Platform/CoreML/BundleError.h"

namespace sonmark::coreml {

namespace {

namespace fs = std::filesystem;

// Deeper than any model folder; a tree of links or a hostile folder stops here.
constexpr int kMaximumFolderDepth = 16;

// A map iterates in key order, so the lists come out sorted by name whatever order the program
// uses its ops in.
std::vector<std::pair<std::string, int64_t>> sorted(const std::map<std::string, int64_t>& counts) {
  return {counts.begin(), counts.end()};
}

// Features the runtime cannot hand to a model or back: other kinds than arrays, numbers and
// states, and arrays of an element type the runtime's arrays lack.
void checkFeatures(const std::vector<FeatureDescription>& features, const char* role,
                   std::map<std::string, int64_t>& unsupported) {
  for (const auto& feature : features) {
    // A state is held to the same element type rule as an array, so an Int8 state is refused as
    // well.
    const bool array = feature.kind == FeatureKind::multiArray || feature.kind == FeatureKind::state;
    if (!array && feature.kind != FeatureKind::int64 && feature.kind != FeatureKind::float64) {
      // Role, name and kind make up the key, so a feature that appears both at the top level of
      // the description and under a function shares one entry with a count of 2.
      ++unsupported[std::string(role) + " '" + feature.name + "' of kind " + featureKindName(feature.kind)];
    } else if (array && feature.array.dataType == ArrayDataType::int8) {
      ++unsupported[std::string(role) + " '" + feature.name + "' of element type Int8"];
    }
  }
}

std::string formOf(const MLProgramBundle& bundle) {
  switch (bundle.program.source) {
    case Program::Source::wrappedText:
    case Program::Source::bareText: return "model.mil, program(" + bundle.program.version + ")";
    case Program::Source::protobuf: break;
  }
  return "Model protobuf, specification " + std::to_string(bundle.specificationVersion);
}

// Expects a fresh census, since functions are appended. The form and the functions are stored
// before the check runs and the tallies at the very end, so if the check throws, the census keeps
// the former and its three count lists stay empty.
void count(const MLProgramBundle& bundle, const ProgramCheck& check, BundleCensus& census) {
  census.form = formOf(bundle);
  // A description that names no default function means "main". If no function bears the name, no
  // entry is marked as the default.
  const std::string defaultName =
      bundle.description.defaultFunctionName.empty() ? "main" : bundle.description.defaultFunctionName;
  std::map<std::string, int64_t> operations;
  std::map<std::string, int64_t> unsupported;
  for (const auto& function : bundle.program.functions) {
    BundleCensus::FunctionEntry entry{function.name, opsetName(function.opset), function.name == defaultName, {}};
    for (const auto& input : function.inputs) {
      if (input.type.kind == ValueType::Kind::state) entry.states.push_back(input.name + " " + typeDescription(input.type));
    }
    census.functions.push_back(std::move(entry));
    for (const auto& operation : function.operations) ++operations[operation.type];
  }
  // An empty ProgramCheck is skipped, because calling an empty std::function throws. The counts
  // are added, so a construct the check lists twice ends up as one entry with the sum.
  if (check) {
    for (const auto& [construct, n] : check(bundle)) unsupported[construct] += n;
  }
  checkFeatures(bundle.description.inputs, "input", unsupported);
  checkFeatures(bundle.description.outputs, "output", unsupported);
  // Functions in the description carry their own inputs and outputs, which the top-level lists
  // need not cover.
  for (const auto& function : bundle.description.functions) {
    checkFeatures(function.inputs, "input", unsupported);
    checkFeatures(function.outputs, "output", unsupported);
  }
  std::map<std::string, int64_t> weightTypes;
  for (const auto& weights : bundle.weights) {
    // Counts records, not elements: a weight file with three fp16 records gives "fp16 3" however
    // large they are.
    for (const auto& record : weights.second->records()) ++weightTypes[dataTypeName(record.dataType)];
  }
  census.operations = sorted(operations);
  census.unsupported = sorted(unsupported);
  census.weightTypes = sorted(weightTypes);
}

// Appends the bundles below the folder, depth first, so what a subfolder holds stands at that
// subfolder's place in the order: "a/z.mlmodelc" comes before "b.mlmodelc". The starting folder
// has depth 0 and folders down to depth 16 are still listed, so a bundle is found at most 17
// levels below the start.
void collect(const fs::path& folder, int depth, std::vector<fs::path>& bundles) {
  if (depth > kMaximumFolderDepth) return;
  std::error_code error;
  std::vector<fs::path> children;
  // The error_code overloads keep an unreadable folder from throwing; it simply contributes
  // nothing. A successful increment clears the code, so an entry whose type cannot be read is
  // passed over without ending the loop.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // is_directory follows links, so a link to a folder passes the first test and needs the second
    // to be left out.
    if (it->is_directory(error) && !it->is_symlink(error)) children.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the result the same on each run.
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    const auto extension = child.extension();
    if (extension == ".mlmodelc" || extension == ".mlpackage") {
      bundles.push_back(child);
    } else {
      collect(child, depth + 1, bundles);
    }
  }
}

std::string joined(const std::vector<std::pair<std::string, int64_t>>& counts) {
  std::string text;
  for (const auto& [name, n] : counts) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
  return text;
}

}  // namespace

// Each outcome is returned as a census: an unrecognized folder leaves kind unset and sets error,
// while the kinds this runtime cannot run get both a kind and an error.
BundleCensus takeCensus(const fs::path& bundle, const ProgramCheck& check) {
  BundleCensus census;
  census.path = bundle;
  census.kind = detectBundleKind(bundle);
  if (!census.kind) {
    census.error = "no bundle: it holds neither model.pt, model.mil, model.espresso.net nor Manifest.json";
    return census;
  }
  try {
    switch (*census.kind) {
      // Recognizing the kind is enough here: the model is not opened and the check is not called,
      // so functions, operations and weights stay empty.
      case BundleKind::linuxForm: census.form = "TorchScript, model.pt"; break;
      case BundleKind::mlProgram: count(readCompiledMLProgram(bundle), check, census); break;
      case BundleKind::package: count(readPackage(bundle), check, census); break;
      case BundleKind::neuralNetwork:
      case BundleKind::pipeline:
        census.error = std::string("a ") + bundleKindName(*census.kind) + ", which this runtime cannot run";
        break;
    }
  } catch (const BundleError& error) {
    // Handlers are tried in order, so a BundleError keeps its own text and does not get the prefix
    // used below.
    census.error = error.what();
  } catch (const std::exception& error) {
    // A fault of the reader or the check, not of the bundle: reported all the same, so that one
    // bundle does not end the census of the others.
    census.error = std::string("the census failed: ") + error.what();
  }
  return census;
}

// The extension alone settles the matter for a path that has one of the two; detectBundleKind is
// asked about other names, which lets a bundle folder be called anything when it is given
// directly. Below a plain folder, collect goes by extension alone.
std::vector<fs::path> findBundles(const fs::path& path) {
  const auto extension = path.extension();
  if (extension == ".mlmodelc" || extension == ".mlpackage" || detectBundleKind(path)) return {path};
  std::vector<fs::path> bundles;
  collect(path, 0, bundles);
  return bundles;
}

std::string describeCensus(const BundleCensus& census) {
  std::string text = census.path.string() + ": " + (census.kind ? bundleKindName(*census.kind) : "not a bundle");
  if (!census.form.empty()) text += " (" + census.form + ")";
  text += "\n";
  for (const auto& function : census.functions) {
    text += "  function " + function.name + " <" + function.opset + ">" + (function.isDefault ? ", the default" : "");
    if (!function.states.empty()) {
      text += ", states:";
      for (const auto& state : function.states) text += " " + state;
    }
    text += "\n";
  }
  if (!census.weightTypes.empty()) text += "  weights: " + joined(census.weightTypes) + "\n";
  if (!census.operations.empty()) text += "  ops: " + joined(census.operations) + "\n";
  // One line each: a refused case names its statement, an unknown op its count.
  for (const auto& [construct, n] : census.unsupported) {
    // The count is shown from 2 upwards, so "op foo" with a count of 3 reads "unsupported: op foo
    // (3 statements)" and a single case stays bare.
    text += "  unsupported: " + construct + (n > 1 ? " (" + std::to_string(n) + " statements)" : "") + "\n";
  }
  if (!census.error.empty()) text += "  error: " + census.error + "\n";
  text += census.runnable() ? "  runs\n" : "  cannot run\n";
  return text;
}

}  // namespace sonmark::coreml
