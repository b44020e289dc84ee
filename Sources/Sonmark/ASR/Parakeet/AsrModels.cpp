/*
 * Finds, checks and loads the models of a Parakeet folder and bundles them with their vocabulary.
 * The encoder comes in one of three forms: a single file, a set of pieces run by
 * ParakeetSplitEncoder, or fused into the preprocessor, and this choice steers the loading, the
 * existence checks and predictEncoder. Loading first resolves the location, then checks for files,
 * reads the vocabulary and loads the models one by one with cancellation checks between them.
 * Existence checks answer false where loading would throw.
 */
#include "Sonmark/ASR/Parakeet/AsrModels.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger log("AsrModels");
  return log;
}

// Uses the error_code overload, so a path that cannot be examined counts as missing instead of
// throwing.
bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::mutex& requiredNamesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Starts from the catalogue's set and is then changed only through setRequiredModelNames.
// loadLocalOnly and localModelsExist do not consult it. Callers must hold requiredNamesMutex.
std::set<std::string>& requiredNamesStorage() {
  static std::set<std::string> names = ParakeetModelFiles::requiredModels();
  return names;
}

// A whole signed decimal integer within 64 bits: optional sign, then digits only.
std::optional<int64_t> parseTokenId(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::size_t start = (key[0] == '+' || key[0] == '-') ? 1 : 0;
  if (start == key.size()) return std::nullopt;
  for (std::size_t i = start; i < key.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(key[i]))) return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  const char* begin = key.data() + (key[0] == '+' ? 1 : 0);
  int64_t value = 0;
  const auto result = std::from_chars(begin, key.data() + key.size(), value);
  // Accepts the key only if all of it was consumed and the value fits: "+12" gives 12, while
  // 9223372036854775808 is one too large and gives nullopt.
  if (result.ec != std::errc() || result.ptr != key.data() + key.size()) return std::nullopt;
  return value;
}

}  // namespace

// Turns a location, either a plain path or a file URL, into a path. Text without a valid scheme
// before "://" is returned unchanged; any scheme other than file gives nullopt.
std::optional<fs::path> fileSystemPath(const fs::path& location) {
  const std::string text = location.string();
  const auto colon = text.find("://");
  if (colon == std::string::npos) return location;
  const std::string scheme = text.substr(0, colon);
  const bool isScheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                        std::all_of(scheme.begin(), scheme.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
  if (!isScheme) return location;
  std::string lower = scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "file") return std::nullopt;
  std::string rest = text.substr(colon + 3);
  // "file://localhost/x" and "file:///x" both name /x.
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(std::strlen("localhost"));
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  return fs::path(rest);
}

// MARK: - Record

AsrModels::AsrModels(std::shared_ptr<MLModel> encoder, std::shared_ptr<MLModel> preprocessor,
                     std::shared_ptr<MLModel> decoder, std::shared_ptr<MLModel> joint,
                     MLModelConfiguration configuration, std::map<int64_t, std::string> vocabulary,
                     AsrModelVersion version, std::shared_ptr<ParakeetSplitEncoder> splitEncoder)
    : encoder(std::move(encoder)),
      preprocessor(std::move(preprocessor)),
      decoder(std::move(decoder)),
      joint(std::move(joint)),
      configuration(configuration),
      vocabulary(std::move(vocabulary)),
      version(version),
      splitEncoder(std::move(splitEncoder)) {
  // The parameters share the members' names and have been moved from by now, so this-> is needed
  // to test the members.
  if (this->splitEncoder) {
    encoderInputFeatureNames = this->splitEncoder->inputFeatureNames();
    encoderOutputShape = this->splitEncoder->outputShape();
  } else if (this->encoder) {
    encoderInputFeatureNames = this->encoder->description().inputNames();
    // Sorting makes the order independent of how the model lists its inputs.
    std::sort(encoderInputFeatureNames.begin(), encoderInputFeatureNames.end());
    const auto* output = this->encoder->description().output("encoder");
    if (output != nullptr && output->multiArrayConstraint) encoderOutputShape = output->multiArrayConstraint->shape;
  }
}

// Runs whichever separate encoder was loaded, preferring the split one. A fused version has
// neither and ends in the exception, so callers must not come here for it.
std::shared_ptr<MLFeatureProvider> AsrModels::predictEncoder(const MLFeatureProvider& input,
                                                             const MLPredictionOptions& options,
                                                             std::stop_token token) const {
  checkCancellation(token);
  if (splitEncoder) return splitEncoder->prediction(input, options, token);
  if (encoder) {
    auto output = encoder->prediction(input, options);
    // The single model's prediction takes no token and cannot be interrupted. A cancellation
    // during it is noticed here, and the finished output is dropped.
    checkCancellation(token);
    return output;
  }
  throw AsrModelsError::loadingFailed("Separate encoder unavailable");
}

// Copies an array into memory of its own, so the result no longer depends on the model's output
// buffer. Strides are kept, which means any gaps between rows are copied as well.
std::shared_ptr<MLMultiArray> AsrModels::snapshotMultiArray(const MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  std::size_t extent = 1;
  const std::size_t rank = std::min(shape.size(), strides.size());
  bool empty = false;
  for (std::size_t i = 0; i < shape.size(); ++i) empty = empty || shape[i] == 0;
  // The extent rule assumes strides that walk forward from the data pointer.
  for (std::size_t i = 0; i < rank; ++i) {
    if (strides[i] < 0) {
      throw PlatformException(PlatformError{"AsrModels", -2, "Cannot copy a model output with negative strides"});
    }
  }
  if (empty) {
    // Without this case a zero dimension would add (0 - 1) * stride and make the extent wrong.
    extent = 0;
  } else {
    // The extent is one past the furthest element. Shape {2, 3} with strides {4, 1} gives 1 + 4 +
    // 2 = 7 elements, although only 6 are in use.
    for (std::size_t i = 0; i < rank; ++i) extent += static_cast<std::size_t>((shape[i] - 1) * strides[i]);
  }
  // Any type other than float16 and float64 is taken to be 4 bytes wide.
  std::size_t elementSize = 4;
  if (array.dataType() == MLMultiArrayDataType::float16) elementSize = 2;
  if (array.dataType() == MLMultiArrayDataType::float64) elementSize = 8;
  const std::size_t bytes = extent * elementSize;
  // aligned_alloc needs a size that is a multiple of the alignment.
  const std::size_t allocation = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
  // The size is at least 64 even for an empty array, since a request for zero bytes may return
  // null and look like a failure. 28 bytes round up to 64, and 65 to 128.
  void* copy = std::aligned_alloc(64, allocation);
  if (copy == nullptr) {
    throw PlatformException(PlatformError{"AsrModels", -1, "Failed to allocate a copy of a model output"});
  }
  if (bytes > 0) std::memcpy(copy, array.dataPointer(), bytes);
  try {
    // The view takes over the block through its deleter. If creating it throws, the block still
    // belongs to this function, so the handler frees it.
    return MLMultiArray::view(copy, shape, array.dataType(), strides, [](void* data) { std::free(data); });
  } catch (...) {
    std::free(copy);
    throw;
  }
}

// Applies snapshotMultiArray to every array value and passes other values on unchanged. Names
// without a value are left out.
std::shared_ptr<MLDictionaryFeatureProvider> AsrModels::snapshotFeatureProvider(const MLFeatureProvider& provider) {
  std::map<std::string, MLFeatureValue> values;
  for (const auto& name : provider.featureNames()) {
    auto value = provider.featureValue(name);
    if (!value) continue;
    if (const auto& array = value->multiArrayValue()) {
      values.emplace(name, MLFeatureValue(snapshotMultiArray(*array)));
    } else {
      values.emplace(name, *value);
    }
  }
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(values));
}

// Guesses the version from the folder names in a path. Whole components are compared without
// regard to case, starting from the end, so the deepest matching folder wins and a path to a file
// inside a model folder works too.
std::optional<AsrModelVersion> AsrModels::inferredVersion(const fs::path& url) {
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  std::vector<std::string> components;
  for (const auto& component : url) components.push_back(component.string());
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    const std::string name = lower(*it);
    for (const auto& version : AsrModelVersion::allCases()) {
      if (name == lower(version.folderName())) return version;
    }
  }
  return std::nullopt;
}

std::set<std::string> AsrModels::requiredModelNames() {
  std::lock_guard lock(requiredNamesMutex());
  return requiredNamesStorage();
}

void AsrModels::setRequiredModelNames(std::set<std::string> names) {
  std::lock_guard lock(requiredNamesMutex());
  requiredNamesStorage() = std::move(names);
}

std::vector<AsrModels::ModelSpec> AsrModels::createModelSpecs(const MLModelConfiguration& configuration,
                                                              AsrModelVersion version) {
  // A fused preprocessor contains the encoder, so it gets the requested compute units. Otherwise
  // the preprocessor stays on the CPU and the separate encoder gets them.
  if (version.hasFusedEncoder()) return {{std::string(ParakeetModelFiles::preprocessorFile), configuration.computeUnits}};
  return {{std::string(ParakeetModelFiles::preprocessorFile), MLComputeUnits::cpuOnly},
          {std::string(ParakeetModelFiles::encoderFile), configuration.computeUnits}};
}

// MARK: - Vocabulary

std::map<int64_t, std::string> AsrModels::loadVocabulary(const fs::path& folder, AsrModelVersion version,
                                                         bool resolvingRepositoryDirectory) {
  // With resolvingRepositoryDirectory set, the last component of folder is replaced by the
  // version's own name: /m/a becomes /m/parakeet-tdt-0.6b-v2-coreml for v2.
  const fs::path directory = resolvingRepositoryDirectory ? folder.parent_path() / version.folderName() : folder;
  const fs::path file = directory / std::string(ParakeetModelFiles::vocabularyFile);
  if (!pathExists(file)) {
    logger().warning("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(std::string(ParakeetModelFiles::vocabularyFile), file);
  }
  try {
    // A FIFO or a link to a device in the folder fails here like a malformed file.
    const auto document = nlohmann::json::parse(readModelFile(file));
    // A bare value at the top level is not a JSON document the vocabulary reader accepts.
    if (!document.is_array() && !document.is_object()) {
      throw std::runtime_error("The JSON text does not start with an array or an object.");
    }

    std::map<int64_t, std::string> vocabulary;
    // all_of is true for an empty container, so [] and {} both pass and yield an empty vocabulary.
    const bool isStringArray = document.is_array() && std::all_of(document.begin(), document.end(),
                                                                   [](const auto& v) { return v.is_string(); });
    const bool isStringObject = document.is_object() && std::all_of(document.begin(), document.end(),
                                                                     [](const auto& v) { return v.is_string(); });
    if (isStringArray) {
      int64_t id = 0;
      // In the array form, a piece's position is its token id, starting at 0.
      for (const auto& piece : document) vocabulary.emplace(id++, piece.get<std::string>());
    } else if (isStringObject) {
      for (const auto& [key, value] : document.items()) {
        // Keys that are not integers are skipped without an error. If two keys give the same id,
        // such as "+5" and "5", the later one in iteration order wins.
        if (auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
      }
    } else {
      throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
  } catch (const AsrModelsError&) {
    // Must stand before the general handler, so that the "unexpected format" error reaches the
    // caller with its own message.
    throw;
  } catch (const std::exception& error) {
    logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + error.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

// MARK: - Local loading

std::filesystem::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return Folders::applicationSupport() / "Sonmark" / "Models" / version.folderName();
}

std::filesystem::path AsrModels::defaultCacheDirectory() { return defaultCacheDirectory(AsrModelVersion::v3); }

MLModelConfiguration AsrModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType, bool enableFP16) {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  // The mere presence of the CI variable selects the CPU; its value is not looked at.
  configuration.computeUnits =
      std::getenv("CI") != nullptr ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

MLPredictionOptions AsrModels::optimizedPredictionOptions() { return MLPredictionOptions{}; }

// Loads every model from a folder on disk and downloads nothing. Missing files and a bad
// vocabulary are reported before the first model is loaded, as loading is the costly part.
AsrModels AsrModels::loadLocalOnly(const fs::path& location, AsrModelVersion version,
                                   std::optional<MLModelConfiguration> configuration, std::stop_token token) {
  checkCancellation(token);
  const auto folder = fileSystemPath(location);
  if (!folder) throw AsrModelsError::loadingFailed("Local model loading requires a file URL");
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  auto modelSpecs = createModelSpecs(config, version);

  std::optional<std::vector<fs::path>> pieces;
  if (!version.hasFusedEncoder()) {
    pieces = ParakeetSplitEncoder::pieceURLs(*folder);
    if (pieces) {
      // With pieces present the single encoder file is neither required nor loaded. Leaving it in
      // the list would make a folder that holds only the pieces fail the check below.
      std::erase_if(modelSpecs, [](const ModelSpec& modelSpec) {
        return modelSpec.fileName == std::string(ParakeetModelFiles::encoderFile);
      });
    }
  }

  std::vector<std::string> required;
  for (const auto& modelSpec : modelSpecs) required.push_back(modelSpec.fileName);
  required.insert(required.end(), {std::string(ParakeetModelFiles::decoderFile), std::string(ParakeetModelFiles::jointFile),
                                   std::string(ParakeetModelFiles::vocabularyFile)});
  for (const auto& name : required) {
    if (!pathExists(*folder / name)) throw AsrModelsError::modelNotFound(name, *folder / name);
  }

  auto vocabulary = loadVocabulary(*folder, version, false);

  std::map<std::string, std::shared_ptr<MLModel>> frontEnd;
  for (const auto& modelSpec : modelSpecs) {
    checkCancellation(token);
    MLModelConfiguration modelConfiguration = config;
    // Only the compute units differ per model. The decoder and joint models further down use the
    // caller's configuration as it is.
    modelConfiguration.computeUnits = modelSpec.computeUnits;
    frontEnd[modelSpec.fileName] = MLModel::load(*folder / modelSpec.fileName, modelConfiguration);
  }

  std::shared_ptr<ParakeetSplitEncoder> splitEncoder;
  if (pieces) splitEncoder = ParakeetSplitEncoder::load(*pieces, config, version.encoderHiddenSize(), token);

  checkCancellation(token);
  auto decoder = MLModel::load(*folder / std::string(ParakeetModelFiles::decoderFile), config);
  checkCancellation(token);
  auto joint = MLModel::load(*folder / std::string(ParakeetModelFiles::jointFile), config);
  checkCancellation(token);

  // operator[] yields null for an absent name, which the next line turns into an error.
  auto preprocessor = frontEnd[std::string(ParakeetModelFiles::preprocessorFile)];
  if (!preprocessor) throw AsrModelsError::loadingFailed("Local preprocessor model unavailable");
  std::shared_ptr<MLModel> encoder;
  // Stays null for fused and split versions; predictEncoder relies on this to tell the cases
  // apart.
  if (auto it = frontEnd.find(std::string(ParakeetModelFiles::encoderFile)); it != frontEnd.end()) encoder = it->second;

  return AsrModels(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint), config,
                   std::move(vocabulary), version, std::move(splitEncoder));
}

// Checks for the files only and does not open them as models. A location that is not a file path
// gives false.
bool AsrModels::localModelsExist(const fs::path& location, AsrModelVersion version) {
  const auto folder = fileSystemPath(location);
  if (!folder) return false;
  std::set<std::string> names =
      version.hasFusedEncoder() ? ParakeetModelFiles::requiredModelsFused() : ParakeetModelFiles::requiredModels();
  if (!version.hasFusedEncoder()) {
    std::optional<std::vector<fs::path>> pieces;
    try {
      pieces = ParakeetSplitEncoder::pieceURLs(*folder);
    } catch (const std::exception&) {
      // A folder whose pieces cannot be worked out counts as incomplete here, whereas
      // loadLocalOnly lets the same exception through.
      return false;
    }
    if (pieces) {
      // The pieces stand in for the single encoder file, and each must exist directly in the
      // folder.
      names.erase(std::string(ParakeetModelFiles::encoderFile));
      for (const auto& piece : *pieces) names.insert(piece.filename().string());
    }
  }
  names.insert(std::string(ParakeetModelFiles::vocabularyFile));
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return pathExists(*folder / name); });
}

bool AsrModels::modelsExist(const fs::path& location, AsrModelVersion version) {
  const auto folder = fileSystemPath(location);
  if (!folder) return false;
  // Looks in the sibling folder named after the version, not in location itself. The location must
  // come without a trailing slash, because parent_path would then strip only the slash.
  return localModelsExist(folder->parent_path() / version.folderName(), version);
}

// Tests a folder by loading each of its models once. Missing files and load errors give false, but
// cancellation leaves as an exception. The vocabulary only has to exist; its content is not read.
bool AsrModels::isModelValid(AsrModelVersion version, std::optional<fs::path> location, std::stop_token token) {
  checkCancellation(token);
  const fs::path folder = location.value_or(defaultCacheDirectory(version));
  if (!localModelsExist(folder, version)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  // localModelsExist has already refused locations without a file path, so the fallback only
  // satisfies the optional.
  const fs::path directory = fileSystemPath(folder).value_or(folder);
  std::vector<std::pair<std::string, std::string>> probes{{"Preprocessor", std::string(ParakeetModelFiles::preprocessorFile)},
                                                          {"Decoder", std::string(ParakeetModelFiles::decoderFile)},
                                                          {"Joint", std::string(ParakeetModelFiles::jointFile)}};
  if (!version.hasFusedEncoder()) {
    auto pieces = ParakeetSplitEncoder::pieceURLs(directory);
    std::vector<std::pair<std::string, std::string>> encoders;
    if (pieces) {
      for (const auto& piece : *pieces) encoders.emplace_back(piece.filename().string(), piece.filename().string());
    } else {
      encoders.emplace_back("Encoder", std::string(ParakeetModelFiles::encoderFile));
    }
    // Inserted after the preprocessor, so the probes run in the order preprocessor, encoder or its
    // pieces, decoder, joint, and the first failure ends them.
    probes.insert(probes.begin() + 1, encoders.begin(), encoders.end());
  }
  MLModelConfiguration cpu;
  cpu.computeUnits = MLComputeUnits::cpuOnly;
  for (const auto& [name, file] : probes) {
    // Kept outside the try block, since the handler below would otherwise be able to report a
    // cancellation as an invalid model.
    checkCancellation(token);
    try {
      // The loaded model is dropped at once, as only the success of loading matters.
      MLModel::load(directory / file, cpu);
    } catch (const std::exception& error) {
      logger().error("Model validation failed: " + name + " - " + error.what());
      return false;
    }
  }
  return true;
}

}  // namespace sonmark
