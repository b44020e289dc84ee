/*
 * Decodes a step model's JSON, derives the front-end values it leaves out, checks them, and finds
 * or downloads the model's files. Text goes through the parser into fromJson, which tests JSON
 * types and required keys but not ranges. The resolved functions compute missing values on demand
 * and store nothing, so a changed field shows at once in whatever is derived from it. Since
 * validate() calls them before ranges are known, they guard their own divisions and doublings. The
 * descriptor lookup at the end works on paths alone and never opens the metadata.
 */
#include "Sonmark/Diarizer/LSEEND/LSEENDModelMetadata.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonmark/Diarizer/LSEEND/LSEENDTypes.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/SystemInfo.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark {

namespace {

using json = nlohmann::json;

// nlohmann would read 3.5 as 3; a strict decoder refuses it, as it refuses "3".
int64_t integerValue(const json& value, const std::string& key) {
  // A large positive literal is held as unsigned, so 9223372036854775808 passes the integer test
  // but would turn negative when read as int64_t. The second condition refuses it.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    // Number 302 is the one nlohmann uses for its own type errors, so a caller handles both kinds
    // the same way.
    throw json::type_error::create(302, "\"" + key + "\" must be an integer, not " + value.type_name(), &value);
  }
  return value.get<int64_t>();
}

// A missing key throws json::out_of_range from at(), and a null is refused as a non-integer.
int64_t requiredInteger(const json& object, const std::string& key) { return integerValue(object.at(key), key); }

// Integer literals are accepted here, so 10 is read as 10.0, while a quoted "10" is refused.
double requiredNumber(const json& object, const std::string& key) {
  const json& value = object.at(key);
  if (!value.is_number()) {
    throw json::type_error::create(302, "\"" + key + "\" must be a number, not " + value.type_name(), &value);
  }
  return value.get<double>();
}

// Absent and null both mean absent.
const json* optionalValue(const json& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// Only an absent or null value gives nullopt. One of the wrong type still throws, so a mistyped
// setting is not replaced by its default.
std::optional<int64_t> optionalInteger(const json& object, const std::string& key) {
  const json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return integerValue(*value, key);
}

std::optional<std::string> optionalString(const json& object, const std::string& key) {
  const json* value = optionalValue(object, key);
  if (value == nullptr) return std::nullopt;
  return value->get<std::string>();
}

// Signs and sizes are left to validate(). An empty array decodes to an empty shape, which
// validate() counts as one element.
std::vector<int64_t> shapeValue(const json& object, const std::string& key) {
  const json& value = object.at(key);
  if (!value.is_array()) {
    throw json::type_error::create(302, "\"" + key + "\" must be an array, not " + value.type_name(), &value);
  }
  std::vector<int64_t> shape;
  shape.reserve(value.size());
  for (const json& extent : value) shape.push_back(integerValue(extent, key));
  return shape;
}

[[noreturn]] void invalid(const std::string& field, const std::string& problem) {
  throw LSEENDError::invalidMetadata(field + " " + problem);
}

void requirePositive(const std::string& field, int64_t value) {
  if (value < 1) invalid(field, "must be positive, got " + std::to_string(value) + ".");
}

// Far beyond any real state; keeps one state array's byte size well inside memory and int64.
constexpr int64_t kMaxStateElements = int64_t{1} << 28;
// The same for the front end's arrays, its mel filter bank (held twice) and a feature row: far
// beyond any real one (23 bands of 257 bins, rows of 345), a few hundred MiB at the most.
constexpr int64_t kMaxFrontEndElements = int64_t{1} << 24;

}  // namespace

// State shapes

const std::vector<std::string>& LSEENDStateShapes::names() {
  // The order must match the switch in shape(): validate() pairs the two by index, and would
  // report an error under the wrong tensor's name if they drifted apart.
  static const std::vector<std::string> names = {"enc_ret_kv",  "enc_ret_scale", "enc_conv_cache",
                                                 "dec_ret_kv",  "dec_ret_scale", "top_buffer"};
  return names;
}

const std::vector<int64_t>& LSEENDStateShapes::shape(std::size_t index) const {
  switch (index) {
    case 0: return encRetKv;
    case 1: return encRetScale;
    case 2: return encConvCache;
    case 3: return decRetKv;
    case 4: return decRetScale;
    case 5: return topBuffer;
    default: throw std::out_of_range("LS-EEND has six state tensors");
  }
}

// nlohmann finds this function by argument-dependent lookup when fromJson calls
// get<LSEENDStateShapes>(). All six keys are required.
void from_json(const json& object, LSEENDStateShapes& shapes) {
  if (!object.is_object()) {
    throw json::type_error::create(302, std::string("\"state_shapes\" must be an object, not ") + object.type_name(),
                                   &object);
  }
  shapes.encRetKv = shapeValue(object, "enc_ret_kv");
  shapes.encRetScale = shapeValue(object, "enc_ret_scale");
  shapes.encConvCache = shapeValue(object, "enc_conv_cache");
  shapes.decRetKv = shapeValue(object, "dec_ret_kv");
  shapes.decRetScale = shapeValue(object, "dec_ret_scale");
  shapes.topBuffer = shapeValue(object, "top_buffer");
}

// Decoding

LSEENDModelMetadata LSEENDModelMetadata::fromJson(const json& object) {
  // Checked first so that a top-level array or number is reported as such, before any key is
  // looked up.
  if (!object.is_object()) {
    throw json::type_error::create(302, std::string("LS-EEND metadata must be an object, not ") + object.type_name(),
                                   &object);
  }
  LSEENDModelMetadata metadata;
  metadata.inputDim = requiredInteger(object, "input_dim");
  metadata.fullOutputDim = requiredInteger(object, "full_output_dim");
  metadata.realOutputDim = requiredInteger(object, "real_output_dim");
  metadata.encoderLayers = requiredInteger(object, "encoder_layers");
  metadata.decoderLayers = requiredInteger(object, "decoder_layers");
  metadata.encoderDim = requiredInteger(object, "encoder_dim");
  metadata.numHeads = requiredInteger(object, "num_heads");
  metadata.keyDim = requiredInteger(object, "key_dim");
  metadata.headDim = requiredInteger(object, "head_dim");
  metadata.encoderConvCacheLen = requiredInteger(object, "encoder_conv_cache_len");
  metadata.topBufferLen = requiredInteger(object, "top_buffer_len");
  metadata.convDelay = requiredInteger(object, "conv_delay");
  metadata.maxNspks = requiredInteger(object, "max_nspks");
  metadata.frameHz = requiredNumber(object, "frame_hz");
  metadata.targetSampleRate = requiredInteger(object, "target_sample_rate");
  // From here on, optional fields stay empty when absent instead of receiving a default, so that
  // the resolved functions and validate() can tell a given value from a derived one.
  metadata.computePrecision = optionalString(object, "compute_precision");
  metadata.stateShapes = object.at("state_shapes").get<LSEENDStateShapes>();
  metadata.sampleRate = optionalInteger(object, "sample_rate");
  metadata.winLength = optionalInteger(object, "win_length");
  metadata.hopLength = optionalInteger(object, "hop_length");
  metadata.nFFT = optionalInteger(object, "n_fft");
  metadata.nMels = optionalInteger(object, "n_mels");
  metadata.contextRecp = optionalInteger(object, "context_recp");
  metadata.subsampling = optionalInteger(object, "subsampling");
  metadata.featType = optionalString(object, "feat_type");
  return metadata;
}

LSEENDModelMetadata LSEENDModelMetadata::fromJsonText(const std::string& text) { return fromJson(json::parse(text)); }

// Derived values

int64_t LSEENDModelMetadata::resolvedSampleRate() const { return sampleRate.value_or(targetSampleRate); }

int64_t LSEENDModelMetadata::resolvedWinLength() const { return winLength.value_or(200); }

int64_t LSEENDModelMetadata::resolvedHopLength() const { return hopLength.value_or(80); }

// A given n_fft is returned as it stands, even when it is no power of two. Otherwise the result is
// the smallest power of two that holds the window: 200 gives 256, and 256 stays 256. The 2^62
// bound stops the doubling before it can overflow.
int64_t LSEENDModelMetadata::resolvedFFTSize() const {
  if (nFFT) return *nFFT;
  const int64_t window = resolvedWinLength();
  int64_t size = 1;
  while (size < window && size < (int64_t{1} << 62)) size *= 2;
  return size;
}

// Solves input_dim = mels × (2 × context + 1) for the context. With 345 inputs and 23 bands, 345 /
// 23 = 15 and (15 - 1) / 2 = 7. The divisions truncate, so a width that does not fit still gives a
// result here, and validate() catches it by multiplying back.
int64_t LSEENDModelMetadata::resolvedContextRecp() const {
  if (contextRecp) return *contextRecp;
  const int64_t mels = nMels ? std::max<int64_t>(*nMels, 1) : 23;
  return std::max<int64_t>((inputDim / mels - 1) / 2, 0);
}

// The inverse of the context derivation: 345 / (2 × 7 + 1) = 23. When both values are absent, the
// context is worked out from 23 bands first, and that function never calls this one, so the two
// cannot recurse.
int64_t LSEENDModelMetadata::resolvedMelCount() const {
  if (nMels) return *nMels;
  const int64_t context = std::max<int64_t>(resolvedContextRecp(), 0);
  // Only an unchecked huge context overflows 2c + 1; it leaves no whole band.
  if (context > (INT64_MAX - 1) / 2) return 1;
  return std::max<int64_t>(inputDim / (2 * context + 1), 1);
}

// Counts the hops per model frame. At 8000 Hz with a hop of 80 and 10 frames a second, 10 × 80 =
// 800 and 8000 / 800 = 10.
int64_t LSEENDModelMetadata::resolvedSubsampling() const {
  if (subsampling) return *subsampling;
  const double rounded = std::round(frameHz * static_cast<double>(resolvedHopLength()));
  // NaN and values below 1 count as 1; beyond int64 no whole frame fits a second.
  if (!(rounded < 9.2e18)) return 1;
  const int64_t hopsPerFrame = rounded >= 1 ? static_cast<int64_t>(rounded) : 1;
  return std::max<int64_t>(resolvedSampleRate() / hopsPerFrame, 1);
}

double LSEENDModelMetadata::streamingLatencySeconds() const {
  // In 128 bits: unchecked metadata must not overflow the integer sum.
  const __int128 hop = resolvedHopLength();
  // Sums, in samples, the right-hand context, half an FFT window and the frames the model is fed
  // before its first output. With context 7, hop 80, FFT 256, delay 9, subsampling 10 and 8000 Hz
  // this is 560 + 128 + 7200 = 7888 samples, or 0.986 seconds.
  const __int128 samples = static_cast<__int128>(resolvedContextRecp()) * hop + resolvedFFTSize() / 2 +
                           static_cast<__int128>(convDelay) * resolvedSubsampling() * hop;
  return static_cast<double>(samples) / static_cast<double>(std::max<int64_t>(resolvedSampleRate(), 1));
}

// Validation

void LSEENDModelMetadata::validate() const {
  // The order matters: later checks do arithmetic that relies on the limits set by earlier ones,
  // and the first failure ends the run.
  requirePositive("input_dim", inputDim);
  requirePositive("max_nspks", maxNspks);
  if (fullOutputDim != maxNspks) {
    invalid("full_output_dim", "must equal max_nspks (" + std::to_string(maxNspks) + "), got " +
                                   std::to_string(fullOutputDim) + ".");
  }
  requirePositive("real_output_dim", realOutputDim);
  // With the check above, this forces max_nspks to be at least 3. The two extra columns are the
  // first and last of each row, which cropRealTracks removes.
  if (realOutputDim != maxNspks - 2) {
    invalid("real_output_dim", "must be max_nspks - 2 (" + std::to_string(maxNspks - 2) + "), got " +
                                   std::to_string(realOutputDim) + ".");
  }
  if (convDelay < 0) invalid("conv_delay", "must not be negative, got " + std::to_string(convDelay) + ".");
  if (!(std::isfinite(frameHz) && frameHz > 0)) {
    invalid("frame_hz", "must be positive and finite, got " + json(frameHz).dump() + ".");
  }
  // Names the key that actually supplied the rate, so the message points at the right entry.
  requirePositive(sampleRate ? "sample_rate" : "target_sample_rate", resolvedSampleRate());
  requirePositive("win_length", resolvedWinLength());
  requirePositive("hop_length", resolvedHopLength());
  const int64_t fft = resolvedFFTSize();
  requirePositive("n_fft", fft);
  if (resolvedWinLength() > fft) {
    invalid("win_length", "must not exceed n_fft (" + std::to_string(fft) + "), got " +
                              std::to_string(resolvedWinLength()) + ".");
  }
  // Halving first makes an odd n_fft lose one: 257 allows a hop of at most 256.
  if (resolvedHopLength() > 2 * (fft / 2)) {
    invalid("hop_length", "must not exceed 2 × (n_fft / 2) (" + std::to_string(2 * (fft / 2)) + "), got " +
                              std::to_string(resolvedHopLength()) + ".");
  }
  requirePositive("n_mels", resolvedMelCount());
  int64_t filters = 0;
  // The overflow test comes first because the product is not usable after an overflow. For 23
  // bands and an FFT of 256 the bank holds 23 × 129 = 2967 values.
  if (__builtin_mul_overflow(resolvedMelCount(), fft / 2 + 1, &filters) || filters > kMaxFrontEndElements) {
    invalid("n_fft", "and n_mels give a filter bank of more than " + std::to_string(kMaxFrontEndElements) +
                         " values, n_mels × (n_fft / 2 + 1) with n_fft " + std::to_string(fft) + ".");
  }
  const int64_t context = resolvedContextRecp();
  if (context < 0) invalid("context_recp", "must not be negative, got " + std::to_string(context) + ".");
  // Saturates instead of overflowing for a huge context. Should the product below still match
  // input_dim, the size limit after it refuses the value.
  const int64_t span = context > (INT64_MAX - 1) / 2 ? INT64_MAX : 2 * context + 1;
  int64_t width = 0;
  // Multiplying back exposes any remainder lost in the derivations. An input_dim of 400 with
  // nothing else given yields context 8 and 23 bands, but 23 × 17 = 391, so it is refused.
  if (__builtin_mul_overflow(resolvedMelCount(), span, &width) || width != inputDim) {
    invalid("input_dim", "must equal n_mels × (2 × context_recp + 1), got " + std::to_string(inputDim) + ".");
  }
  // Bands and span are both positive and multiply to input_dim, so this limit bounds each of them
  // too.
  if (inputDim > kMaxFrontEndElements) {
    invalid("input_dim",
            "must not exceed " + std::to_string(kMaxFrontEndElements) + ", got " + std::to_string(inputDim) + ".");
  }
  const int64_t frames = resolvedSubsampling();
  requirePositive("subsampling", frames);
  // A context of 7 gives a span of 15, so a subsampling of 10 passes and 16 is refused.
  if (frames > span) {
    invalid("subsampling", "must not exceed 2 × context_recp + 1 (" + std::to_string(span) + "), got " +
                               std::to_string(frames) + ".");
  }
  for (std::size_t index = 0; index < LSEENDStateShapes::names().size(); ++index) {
    const std::string field = "state_shapes." + LSEENDStateShapes::names()[index];
    int64_t elements = 1;
    for (int64_t extent : stateShapes.shape(index)) {
      if (extent < 0) invalid(field, "has a negative extent " + std::to_string(extent) + ".");
      // The limit applies to the running product, so extents of 2^20, 2^20 and 0 are refused
      // before the zero is reached. A shape whose product stays within the limit may contain a
      // zero.
      if (__builtin_mul_overflow(elements, extent, &elements) || elements > kMaxStateElements) {
        invalid(field, "holds more than " + std::to_string(kMaxStateElements) + " elements.");
      }
    }
  }
}

// Descriptor

LSEENDModelDescriptor LSEENDModelDescriptor::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                                 const std::optional<std::filesystem::path>& cacheDirectory,
                                                                 MLComputeUnits /*computeUnits*/,
                                                                 const DownloadUtils::ProgressHandler& progressHandler) {
  static const AppLogger logger("LSEENDModelDescriptor");
  SystemInfo::logOnce(logger);
  std::filesystem::path base;
  if (cacheDirectory) {
    base = *cacheDirectory;
  } else {
    const auto support = Folders::applicationSupport();
    // Without this check an empty folder would make the base a relative path, and models would
    // land under the working directory.
    if (support.empty()) throw LSEENDError::invalidPath("No Application Support folder to keep models in.");
    base = support / "Sonmark" / "Models";
  }
  std::filesystem::create_directories(base);
  const std::filesystem::path repository = base / Repo(Repo::lseend).folderName();
  const std::string stem = variant.stem();

  LSEENDModelDescriptor descriptor;
  descriptor.variant = variant;
  descriptor.modelPath = repository / (stem + ".mlmodelc");
  descriptor.metadataPath = repository / (stem + ".json");

  bool present = true;
  for (const auto& name : ModelNames::getRequiredModelNames(Repo::lseend, stem)) {
    std::error_code ignored;
    // The error_code overload does not throw, so a path that cannot be examined counts as missing
    // and leads to a download.
    if (!std::filesystem::exists(repository / name, ignored)) present = false;
  }
  if (present) return descriptor;
  logger.info("Models not found in cache at " + repository.string());
  DownloadUtils::downloadRepo(Repo::lseend, base, stem, progressHandler);
  return descriptor;
}

}  // namespace sonmark
