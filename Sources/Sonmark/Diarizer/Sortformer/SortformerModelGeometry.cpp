/*
 * Finds out which tensors a loaded model declares and whether they fit the configuration.
 * inspect() matches each tensor the diarizer needs against a list of accepted names and records
 * the name, shape and type found; validate() then compares these with sizes derived from the
 * configuration and reports all mismatches in one error. The recorded names are the ones to use
 * for the model's inputs and outputs, and the reading helpers at the end turn outputs into plain
 * floats and integers.
 */
#include "Sonmark/Diarizer/Sortformer/SortformerModelGeometry.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace sonmark {
namespace {

// The separator is written once the text is non-empty, so empty strings at the front leave no
// trace: an empty one followed by "a" gives just "a".
std::string joined(const std::vector<std::string>& values, std::string_view separator) {
  std::string text;
  for (const auto& value : values) {
    if (!text.empty()) text += separator;
    text += value;
  }
  return text;
}

// The order of the candidates decides, not the order in which the model declares its features. The
// kind must not be empty, because its first letter is capitalised for one of the messages.
SortformerTensorSpec resolve(const std::vector<std::string>& candidates,
                             const std::vector<MLFeatureDescription>& descriptions, const std::string& kind) {
  for (const auto& candidate : candidates) {
    const auto found = std::find_if(descriptions.begin(), descriptions.end(),
                                    [&](const MLFeatureDescription& d) { return d.name == candidate; });
    if (found == descriptions.end()) continue;
    // A feature with an accepted name but the wrong type ends the search with an error; later
    // candidates are not tried, so a malformed tensor is not hidden by another one.
    if (found->type == MLFeatureType::multiArray && found->multiArrayConstraint) {
      return SortformerTensorSpec(candidate, *found->multiArrayConstraint);
    }
    std::string label = kind;
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    throw SortformerError::modelLoadFailed(label + " '" + candidate + "' is not a multi-array");
  }
  std::vector<std::string> available;
  for (const auto& description : descriptions) available.push_back(description.name);
  // Sorted so that the message reads the same whatever order the model lists its features in.
  std::sort(available.begin(), available.end());
  throw SortformerError::modelLoadFailed("Model has no " + kind + " matching any of [" + joined(candidates, ", ") +
                                         "]. Available: [" + joined(available, ", ") + "]");
}

}  // namespace

// The names match the wording of the messages in validate(), where float64 is called double.
std::string tarnName(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "double";
    case MLMultiArrayDataType::int32: return "int32";
  }
  // Reached when the value is none of the enumerators above; the raw number is shown so that the
  // type can still be identified.
  return "unknown(" + std::to_string(static_cast<std::int32_t>(dataType)) + ")";
}

// Declared tensors

SortformerTensorSpec::SortformerTensorSpec(std::string name, std::vector<std::int64_t> shape,
                                           MLMultiArrayDataType dataType)
    : name(std::move(name)), shape(std::move(shape)), dataType(dataType) {}

// Takes the shape as the model declares it. A size below 1 is kept here and treated later as a
// dimension that is not fixed.
SortformerTensorSpec::SortformerTensorSpec(std::string name, const MLMultiArrayConstraint& constraint)
    : name(std::move(name)), shape(constraint.shape), dataType(constraint.dataType) {}

// The rank is tested first, so an empty shape is never indexed. The dimension getters below rely
// on this check before they read sizes 1 and 2.
bool SortformerTensorSpec::isBatchOneRank3() const { return shape.size() == 3 && shape[0] == 1; }

std::optional<std::int64_t> SortformerTensorSpec::timeDimension() const {
  // A flexible time size gives nothing rather than a number that could be mistaken for a real
  // length.
  if (!isBatchOneRank3() || shape[1] < 1) return std::nullopt;
  return shape[1];
}

std::optional<std::int64_t> SortformerTensorSpec::featureDimension() const {
  if (!isBatchOneRank3() || shape[2] < 1) return std::nullopt;
  return shape[2];
}

// Exactly one dimension of size 1: [1] passes, while [1, 1] and an empty shape do not.
bool SortformerTensorSpec::isSingleElement() const { return shape.size() == 1 && shape[0] == 1; }

// Gives text such as [1, 112, 128], or [] for a tensor without dimensions.
std::string SortformerTensorSpec::shapeDescription() const {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(std::to_string(shape[i]));
  }
  text.push_back(']');
  return text;
}

// Aliases

const std::vector<std::string> SortformerFeatureNames::Alias::chunk = {"chunk", "chunk_in", "audio_signal"};
// As in all these lists, earlier names take precedence. The lists are filled during static
// initialisation, so inspect() must not be called from a static initialiser in another source
// file, which might run before them.
const std::vector<std::string> SortformerFeatureNames::Alias::chunkLengths = {"chunk_lengths", "chunk_length",
                                                                             "audio_signal_lengths"};
const std::vector<std::string> SortformerFeatureNames::Alias::spkcache = {"spkcache", "spkcache_in", "speaker_cache"};
const std::vector<std::string> SortformerFeatureNames::Alias::spkcacheLengths = {
    "spkcache_lengths", "spkcache_length", "speaker_cache_lengths"};
const std::vector<std::string> SortformerFeatureNames::Alias::fifo = {"fifo", "fifo_in", "fifo_queue"};
const std::vector<std::string> SortformerFeatureNames::Alias::fifoLengths = {"fifo_lengths", "fifo_length",
                                                                            "fifo_queue_lengths"};
// A model that declares both "speaker_preds" and "preds" is read through "speaker_preds", which
// stands earlier.
const std::vector<std::string> SortformerFeatureNames::Alias::predictions = {
    "speaker_preds_out", "speaker_preds", "spkcache_fifo_chunk_preds", "spkcache_fifo_chunk_preds_out", "preds"};
const std::vector<std::string> SortformerFeatureNames::Alias::chunkEmbeddings = {
    "chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs", "chunk_pre_encode_embs", "chunk_pre_encode_embs_out"};
const std::vector<std::string> SortformerFeatureNames::Alias::chunkEmbeddingLengths = {
    "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths", "chunk_pre_encode_lengths",
    "chunk_pre_encode_lengths_out"};

// Geometry

const std::array<MLMultiArrayDataType, 3> SortformerModelGeometry::supportedFloatOutputTypes = {
    MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64};

// Stops with an exception at the first tensor that cannot be resolved, so a returned geometry has
// all nine filled in. Shapes and element types are only recorded here; validate() judges them.
SortformerModelGeometry SortformerModelGeometry::inspect(const MLModel& model) {
  using Alias = SortformerFeatureNames::Alias;
  const auto& inputs = model.description().inputs;
  const auto& outputs = model.description().outputs;
  SortformerModelGeometry geometry;
  geometry.chunk = resolve(Alias::chunk, inputs, "input");
  geometry.chunkLengths = resolve(Alias::chunkLengths, inputs, "input");
  geometry.spkcache = resolve(Alias::spkcache, inputs, "input");
  geometry.spkcacheLengths = resolve(Alias::spkcacheLengths, inputs, "input");
  geometry.fifo = resolve(Alias::fifo, inputs, "input");
  geometry.fifoLengths = resolve(Alias::fifoLengths, inputs, "input");
  geometry.predictions = resolve(Alias::predictions, outputs, "output");
  geometry.chunkEmbeddings = resolve(Alias::chunkEmbeddings, outputs, "output");
  geometry.chunkEmbeddingLengths = resolve(Alias::chunkEmbeddingLengths, outputs, "output");
  return geometry;
}

void SortformerModelGeometry::validate(const SortformerConfig& config) const {
  // The configuration has to be consistent in itself before sizes derived from it are held against
  // the model; a failure here comes before any tensor is looked at.
  config.validateGeometry();
  // The sizes follow from each other. A core of 6 with contexts of 1 and 7 makes 14 encoder
  // frames, and a subsampling of 8 makes that 112 mel frames. With a cache of 188 and a FIFO of
  // 40, the model must predict 188 + 40 + 14 = 242 frames.
  const std::int64_t encoderFrames = config.chunkLen + config.chunkLeftContext + config.chunkRightContext;
  const std::int64_t melFrames = encoderFrames * config.subsamplingFactor;
  const std::int64_t predictionFrameCount = config.spkcacheLen + config.fifoLen + encoderFrames;

  // Problems are collected rather than thrown one at a time, so a wrong model or configuration
  // shows all its differences at once.
  std::vector<std::string> messages;
  const auto checkTensor = [&](const std::string& label, const SortformerTensorSpec& tensor, std::int64_t timeSize,
                               const std::string& timeLabel, std::int64_t featureSize,
                               const std::string& featureLabel) {
    const std::string prefix = label + " '" + tensor.name + "' ";
    if (!tensor.isBatchOneRank3()) {
      messages.push_back(prefix + "must be rank-3 [1, " + std::to_string(timeSize) + ", " +
                         std::to_string(featureSize) + "] but the model declares " + tensor.shapeDescription());
      // Without three dimensions the checks below would index past the end of the shape.
      return;
    }
    const auto checkDimension = [&](std::int64_t declared, std::int64_t expected, const std::string& dimension) {
      // Flexible sizes are reported separately, since a plain comparison would show a meaningless
      // model size.
      if (declared < 1) {
        messages.push_back(prefix + dimension + " is not a fixed dimension (model declares " +
                           tensor.shapeDescription() + ", config expects " + std::to_string(expected) + ")");
      } else if (declared != expected) {
        messages.push_back(prefix + dimension + ": model=" + std::to_string(declared) +
                           " config=" + std::to_string(expected));
      }
    };
    checkDimension(tensor.shape[1], timeSize, timeLabel);
    checkDimension(tensor.shape[2], featureSize, featureLabel);
  };
  checkTensor("chunk input", chunk, melFrames, "mel frames", config.melFrontend.featureCount, "mel features");
  checkTensor("spkcache input", spkcache, config.spkcacheLen, "cache length", config.preEncoderDims,
              "pre-encoder dims");
  checkTensor("fifo input", fifo, config.fifoLen, "fifo length", config.preEncoderDims, "pre-encoder dims");
  checkTensor("predictions output", predictions, predictionFrameCount, "prediction frames", config.numSpeakers,
              "speaker count");
  checkTensor("chunk embeddings output", chunkEmbeddings, encoderFrames, "encoder frames", config.preEncoderDims,
              "pre-encoder dims");
  // Inputs are held to float32 alone, while the outputs below may have any of three float types,
  // because floatScalars() converts each of them on reading.
  for (const auto* tensor : {&chunk, &spkcache, &fifo}) {
    if (tensor->dataType != MLMultiArrayDataType::float32) {
      messages.push_back("input '" + tensor->name + "' dtype " + tarnName(tensor->dataType) +
                         " is unsupported (expected float32)");
    }
  }
  for (const auto* tensor : {&predictions, &chunkEmbeddings}) {
    if (std::find(supportedFloatOutputTypes.begin(), supportedFloatOutputTypes.end(), tensor->dataType) ==
        supportedFloatOutputTypes.end()) {
      messages.push_back("output '" + tensor->name + "' dtype " + tarnName(tensor->dataType) +
                         " is unsupported (expected float16, float32 or double)");
    }
  }
  // Three length inputs and one length output. All have to be a single int32, which is how
  // firstInt() reads a length.
  for (const auto* tensor : {&chunkLengths, &spkcacheLengths, &fifoLengths, &chunkEmbeddingLengths}) {
    if (!tensor->isSingleElement()) {
      messages.push_back("length feature '" + tensor->name + "' must be shape [1] but the model declares " +
                         tensor->shapeDescription());
    }
    if (tensor->dataType != MLMultiArrayDataType::int32) {
      messages.push_back("length feature '" + tensor->name + "' dtype " + tarnName(tensor->dataType) +
                         " is unsupported (expected int32)");
    }
  }
  if (messages.empty()) return;
  // The full geometry follows the list of mismatches, so the message also shows the tensors that
  // did fit.
  throw SortformerError::configurationError("Sortformer model/config mismatch: " + joined(messages, "; ") +
                                            ". Model geometry:\n" + debugDescription());
}

// Filled by position, so the order has to match the fields of SortformerFeatureNames. They are all
// strings, and the compiler would not notice two of them swapped.
SortformerFeatureNames SortformerModelGeometry::names() const {
  return {chunk.name,       chunkLengths.name, spkcache.name,        spkcacheLengths.name,      fifo.name,
          fifoLengths.name, predictions.name,  chunkEmbeddings.name, chunkEmbeddingLengths.name};
}

std::optional<std::int64_t> SortformerModelGeometry::preEncoderDims() const {
  const auto a = spkcache.featureDimension();
  const auto b = fifo.featureDimension();
  const auto c = chunkEmbeddings.featureDimension();
  // Compares optionals, so a missing size differs from a present one: 512, 512, 512 gives 512, but
  // 512, nothing, 512 gives nothing. When all three are missing they are equal, and the result is
  // again nothing.
  if (a == b && b == c) return a;
  return std::nullopt;
}

std::string SortformerModelGeometry::debugDescription() const {
  // Pairs a fixed label with the name the model really uses, so a line shows which alias was
  // matched. The pointers refer to this object's own members and are used only within the call.
  const std::pair<const char*, const SortformerTensorSpec*> rows[] = {
      {"chunk", &chunk},       {"chunk_lengths", &chunkLengths}, {"spkcache", &spkcache},
      {"spkcache_lengths", &spkcacheLengths}, {"fifo", &fifo},   {"fifo_lengths", &fifoLengths},
      {"preds", &predictions}, {"embs", &chunkEmbeddings},       {"emb_lengths", &chunkEmbeddingLengths}};
  std::vector<std::string> lines;
  for (const auto& [label, tensor] : rows) {
    lines.push_back(std::string(label) + "[" + tensor->name + "]: " + tensor->shapeDescription() + " " +
                    tarnName(tensor->dataType));
  }
  return joined(lines, "\n");
}

std::optional<std::vector<float>> SortformerModelGeometry::floatScalars(const MLMultiArray& array) {
  const auto type = array.dataType();
  // Integer arrays are refused rather than converted. The same three types are listed in
  // supportedFloatOutputTypes; a type added there has to be added here too, or validated outputs
  // could not be read.
  if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32 &&
      type != MLMultiArrayDataType::float64) {
    return std::nullopt;
  }
  // An empty array gives an empty vector, which differs from the missing result for an unsuitable
  // type.
  std::vector<float> values(array.count());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = array.floatAt(i);
  return values;
}

std::optional<std::vector<float>> SortformerModelGeometry::floatScalars(const MLFeatureProvider& provider,
                                                                       const std::string& name) {
  const auto array = provider.multiArray(name);
  // A missing feature and one that is not a float array look the same to the caller.
  if (!array) return std::nullopt;
  return floatScalars(*array);
}

std::optional<std::int64_t> SortformerModelGeometry::firstInt(const MLFeatureProvider& provider,
                                                             const std::string& name) {
  const auto array = provider.multiArray(name);
  // The count is checked before element 0 is read. The element type is not checked here; the
  // caller depends on validate() having required int32 for the length features.
  if (!array || array->count() < 1) return std::nullopt;
  return array->int32At(0);
}

}  // namespace sonmark
