/*
 * Loads a Sortformer model from disk or from the repository and runs single predictions on it.
 * Both loaders end in the constructor, which checks the configuration, then the model against it,
 * and then allocates the input arrays. runMainModel checks its buffers, copies them into those
 * arrays and reads three results back by the names the geometry resolved. The next call overwrites
 * the arrays, so two predictions must not overlap even though the method is const.
 */
#include "Sonmark/Diarizer/Sortformer/SortformerModels.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const AppLogger& logger() {
  static const AppLogger instance("SortformerModels");
  return instance;
}

std::string seconds(double value) {
  // snprintf cuts longer text off at the end of the buffer, so a huge value cannot overrun it.
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Needs a steady-clock start, so a change of the system time during a load does not distort the
// result.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isCompiledBundle(const fs::path& path) {
  // A path with a trailing slash has an empty file name, so "X.mlmodelc/" is judged by its parent
  // path "X.mlmodelc".
  const fs::path leaf = path.has_filename() ? path : path.parent_path();
  std::string extension = leaf.extension().string();
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".mlmodelc";
}

// Copies frame-major rows of `width` values into a [1, rows, width] array through its row stride
// (rows are padded to 16 elements), then zeroes every element after them.
void fillRows(MLMultiArray& array, std::span<const float> values, std::int64_t width) {
  float* data = array.float32Pointer();
  // Rows start a stride apart, not a width apart: with width 20 and stride 32, row 2 begins at
  // element 64.
  const std::int64_t rowStride = array.strides()[1];
  const std::int64_t rows = array.shape()[1];
  // Counts whole rows and needs a non-zero width. An empty span gives 0, so the entire array is
  // zeroed.
  const auto given = static_cast<std::int64_t>(values.size()) / width;
  for (std::int64_t row = 0; row < rows; ++row) {
    float* destination = data + row * rowStride;
    if (row < given) {
      std::copy_n(values.data() + row * width, width, destination);
      std::fill(destination + width, destination + rowStride, 0.0f);
    } else {
      // The arrays are reused, so rows left from a longer earlier input would otherwise reach the
      // model again.
      std::fill(destination, destination + rowStride, 0.0f);
    }
  }
}

}  // namespace

// The model pointer must not be null, because inspect receives it dereferenced. A throw from one
// of the checks leaves no object behind, so a constructed instance has passed them.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration) {
  config.validateGeometry();
  geometry_ = SortformerModelGeometry::inspect(*mainModel_);
  geometry_.validate(config);
  memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
  const auto float32 = MLMultiArrayDataType::float32;
  const auto int32 = MLMultiArrayDataType::int32;
  // The shapes come from the configuration, which validate has just matched against the tensors
  // the model declares.
  chunkArray_ = memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures()}, float32);
  fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, float32);
  spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, float32);
  chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, int32);
  fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, int32);
  spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        const std::optional<MLModelConfiguration>& configuration,
                                        std::stop_token token) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto start = Clock::now();
  checkCancellation(token);
  std::optional<fs::path> temporaryBundle;
  fs::path compiled = mainModelPath;
  if (isCompiledBundle(mainModelPath)) {
    logger().info("Using pre-compiled main model");
  } else {
    logger().info("Compiling main model...");
    compiled = compileModel(mainModelPath);
    // Cleanup removes the parent folder, not just the bundle, so compileModel has to place its
    // output in a folder that holds nothing else.
    temporaryBundle = compiled.parent_path();
  }
  // The compiled copy is ours to remove once loaded (or once the load has failed).
  struct RemoveTemporary {
    const std::optional<fs::path>& folder;
    ~RemoveTemporary() {
      std::error_code ec;
      // The error_code overload reports failure without throwing, which matters in a destructor
      // that may run while another exception unwinds.
      if (folder) fs::remove_all(*folder, ec);
    }
  } removeTemporary{temporaryBundle};
  // Checked after the guard exists, so cancelling here still removes the freshly compiled copy.
  checkCancellation(token);
  // Without a caller's configuration all compute units are used; defaultConfiguration() is not
  // consulted here.
  const MLModelConfiguration effective = configuration.value_or(MLModelConfiguration{MLComputeUnits::all, false});
  auto model = MLModel::load(compiled, effective);
  logger().info("Loaded main Sortformer model");
  checkCancellation(token);
  // Covers compilation and loading, but not the checks and allocations the constructor still has
  // to do.
  const double elapsed = secondsSince(start);
  logger().info("Models loaded in " + seconds(elapsed) + "s");
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       MLComputeUnits computeUnits,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = Clock::now();
  // value_or evaluates its argument first, so the Application Support folder is looked up even
  // when a cache directory was given.
  const fs::path root = cacheDirectory.value_or(Folders::applicationSupport() / "Sonmark" / "Models");
  // The variant names the bundle, so a configuration without one fails before a download starts.
  if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  const std::string bundle = config.modelVariant->fileName();
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");
  auto models = DownloadUtils::loadModels(Repo::sortformer, {bundle}, root, computeUnits, bundle, progressHandler);
  const auto found = models.find(bundle);
  // A null entry counts as missing, since the constructor dereferences the pointer.
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  // Includes any download time, which compilationDuration() then reports as well.
  const double elapsed = secondsSince(start);
  logger().info("Sortformer models loaded from HuggingFace in " + seconds(elapsed) + "s");
  return SortformerModels(config, found->second, elapsed);
}

MLModelConfiguration SortformerModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // The presence of the variable decides, not its value: "CI=0" also selects CPU and Neural
  // Engine.
  configuration.computeUnits = std::getenv("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
  return configuration;
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk,
                                                                 std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo,
                                                                 std::int64_t fifoLength,
                                                                 const SortformerConfig& config) const {
  const std::int64_t features = config.melFeatures();
  const std::int64_t dims = config.preEncoderDims;
  const std::int64_t melFrames = config.chunkMelFrames();
  const auto chunkValues = static_cast<std::int64_t>(chunk.size());
  // The chunk may carry more rows than chunkLength reports, but not fewer. For 112 frames of 128
  // features, 12800 values are 100 rows: a length of 90 passes, while 101 is refused.
  if (chunkLength < 0 || chunkLength > melFrames || chunk.size() > chunkArray_->count() ||
      chunkValues % features != 0 || chunkValues / features < chunkLength) {
    throw SortformerError::invalidState("Chunk features or reported length exceed the configured model input");
  }
  const auto fits = [&](std::span<const float> values, std::int64_t length, std::int64_t capacity,
                        const MLMultiArray& array) {
    // Unlike the chunk, cache and FIFO must match their length exactly. An empty buffer with
    // length 0 passes and becomes an all-zero input.
    return length >= 0 && length <= capacity && static_cast<std::int64_t>(values.size()) == length * dims &&
           values.size() <= array.count();
  };
  if (!fits(fifo, fifoLength, config.fifoLen, *fifoArray_)) {
    throw SortformerError::invalidState("FIFO buffer does not match its reported length");
  }
  if (!fits(spkcache, spkcacheLength, config.spkcacheLen, *spkcacheArray_)) {
    throw SortformerError::invalidState("Speaker-cache buffer does not match its reported length");
  }
  // Writing starts after the last check, so a refused call leaves the arrays as they were.
  fillRows(*chunkArray_, chunk, features);
  fillRows(*fifoArray_, fifo, dims);
  fillRows(*spkcacheArray_, spkcache, dims);
  chunkLengthArray_->setInt32(0, static_cast<std::int32_t>(chunkLength));
  fifoLengthArray_->setInt32(0, static_cast<std::int32_t>(fifoLength));
  spkcacheLengthArray_->setInt32(0, static_cast<std::int32_t>(spkcacheLength));

  // The names come from the inspected model, because models may declare the same tensor under
  // different aliases.
  const auto names = geometry_.names();
  // The map holds shared pointers to the member arrays, so building the input copies no tensor
  // data.
  const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {names.chunk, chunkArray_},
      {names.chunkLengths, chunkLengthArray_},
      {names.spkcache, spkcacheArray_},
      {names.spkcacheLengths, spkcacheLengthArray_},
      {names.fifo, fifoArray_},
      {names.fifoLengths, fifoLengthArray_}});
  const auto output = mainModel_->prediction(input);
  const auto missing = [](const std::string& name) {
    return SortformerError::inferenceFailed("Missing or unreadable output '" + name + "'");
  };
  auto predictions = SortformerModelGeometry::floatScalars(*output, names.predictions);
  if (!predictions) throw missing(names.predictions);
  const auto length = SortformerModelGeometry::firstInt(*output, names.chunkEmbeddingLengths);
  // Tests for presence, not for value: a reported length of 0 is a valid result.
  if (!length) throw missing(names.chunkEmbeddingLengths);
  auto embeddings = SortformerModelGeometry::floatScalars(*output, names.chunkEmbeddings);
  if (!embeddings) throw missing(names.chunkEmbeddings);
  return {std::move(*predictions), std::move(*embeddings), *length};
}

}  // namespace sonmark
