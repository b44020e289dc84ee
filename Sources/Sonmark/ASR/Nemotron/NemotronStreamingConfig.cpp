/*
 * Turns a model package's metadata.json into a NemotronStreamingConfig. Absent fields are filled
 * from the recorded array shapes and then from built-in defaults, and the lookup helpers return
 * nothing for a value of the wrong type, so it is treated like an absent one. fromFile() reads the
 * text, and fromJsonText() derives the fields in an order that matters, because later ones fall
 * back on earlier ones. validate() runs last and rejects sizes that the chunk code could not work
 * with. Failures are reported as ASRError::processingFailed.
 */
#include "Sonmark/ASR/Nemotron/NemotronStreamingConfig.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {
namespace {

using Json = nlohmann::json;
using Shapes = std::map<std::string, std::vector<int64_t>>;

// A JSON number with an integral value within 64 bits; integral floats count.
std::optional<int64_t> integer(const Json* value) {
  // Null stands for a missing key, so lookups can be nested without a check at each step.
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    // The library counts unsigned numbers as integers too. Without this test 9223372036854775808
    // would come out negative.
    if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return value->get<int64_t>();
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // 2^63 itself does not fit; every double below it with an integral value does.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return static_cast<int64_t>(number);
    }
  }
  return std::nullopt;
}

std::optional<bool> flag(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::vector<int64_t>> integers(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<int64_t> list;
  for (const auto& element : *value) {
    const auto number = integer(&element);
    // One bad element voids the whole list, so [1, 24, "x"] gives nothing rather than a shorter
    // shape. An empty array gives an empty list, which is not the same as nothing.
    if (!number) return std::nullopt;
    list.push_back(*number);
  }
  return list;
}

const Json* member(const Json* object, const char* key) {
  // Accepts a null or non-object parent, so a missing section reads like a missing key. The result
  // points into the parsed document and is valid only as long as that lives.
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// Dimension `index` of a shape, or nothing when the shape is missing or too short.
std::optional<int64_t> dimension(const Shapes& shapes, const char* name, std::size_t index) {
  const auto found = shapes.find(name);
  // For a shape [1, 128, 121], index 2 gives 121 and index 3 gives nothing.
  if (found == shapes.end() || found->second.size() <= index) return std::nullopt;
  return found->second[index];
}

std::optional<std::vector<int64_t>> shape(const Shapes& shapes, const char* name) {
  const auto found = shapes.find(name);
  if (found == shapes.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, int64_t> parsePromptDictionary(const Json* value) {
  std::map<std::string, int64_t> dictionary;
  if (value == nullptr || !value->is_object()) return dictionary;
  for (const auto& [key, entry] : value->items()) {
    if (const auto number = integer(&entry)) {
      dictionary[key] = *number;
    } else if (entry.is_number_float()) {
      // Unlike integer(), a fraction is cut off here: 3.7 becomes 3. Entries that are not numbers
      // are skipped and the others kept.
      const double number = std::trunc(entry.get<double>());
      // Values beyond 64 bits are left out, because casting them would be undefined behaviour.
      if (std::isfinite(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
        dictionary[key] = static_cast<int64_t>(number);
      }
    }
  }
  return dictionary;
}

[[noreturn]] void invalidFormat() { throw ASRError::processingFailed("Invalid metadata.json format"); }

// a × b, or nothing when it leaves 64 bits.
std::optional<int64_t> product(int64_t a, int64_t b) {
  int64_t result = 0;
  // The builtin reports the overflow; a plain signed multiplication that overflows is undefined
  // behaviour.
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// An array of this shape, counted in bytes of its widest element, must fit 64 bits.
void requireArraySize(std::initializer_list<int64_t> dimensions) {
  // Starts at 8 bytes for one element: 128 by 121 gives 1024, then 123904. A dimension of zero
  // passes, a negative one does not.
  int64_t count = 8;
  for (const int64_t size : dimensions) {
    if (size < 0) invalidFormat();
    const auto next = product(count, size);
    if (!next) invalidFormat();
    count = *next;
  }
}

// The same walk for shapes held in a vector; an empty shape passes.
void requireArraySize(const std::vector<int64_t>& dimensions) {
  int64_t count = 8;
  for (const int64_t size : dimensions) {
    if (size < 0) invalidFormat();
    const auto next = product(count, size);
    if (!next) invalidFormat();
    count = *next;
  }
}

// The recogniser's chunk paths trust the configuration: sizes must be positive where they
// drive a walk or an array, cache regions must fit inside their inputs, and every derived size
// must fit 64 bits.
void validate(const NemotronStreamingConfig& config) {
  for (const int64_t size : {config.melFeatures, config.chunkMelFrames, config.shiftMelFrames, config.totalMelFrames,
                             config.initTotalMelFrames, config.stepTotalMelFrames}) {
    if (size < 1) invalidFormat();
  }
  for (const int64_t shift : config.streamingShiftSizes) {
    if (shift < 1) invalidFormat();
  }
  if (config.preEncodeCache < 0 || config.initPreEncodeCache < 0) invalidFormat();
  // Each cache is compared with the inputs it is part of: a cache of 9 in 121 frames leaves 112
  // for new audio.
  if (config.preEncodeCache > config.totalMelFrames || config.preEncodeCache > config.stepTotalMelFrames ||
      config.initPreEncodeCache > config.initTotalMelFrames) {
    invalidFormat();
  }
  // The manager narrows the blank index to int32_t for the decoder's last token, so a larger value
  // would change there.
  if (config.blankIdx < std::numeric_limits<int32_t>::min() || config.blankIdx > std::numeric_limits<int32_t>::max()) {
    invalidFormat();
  }
  // Samples per chunk and shift, the offline window, and the time of a shift.
  for (const int64_t frames : {config.chunkMelFrames, config.shiftMelFrames, config.maxMelFrames}) {
    // 112 frames come to 17920 samples. Checked here so that the later multiplication cannot
    // overflow.
    if (!product(frames, 160)) invalidFormat();
  }
  if (!product(config.shiftMelFrames, 10)) invalidFormat();
  // Testing the widest mel input covers the narrower ones as well.
  requireArraySize({config.melFeatures, std::max({config.totalMelFrames, config.initTotalMelFrames,
                                                  config.stepTotalMelFrames, config.maxMelFrames})});
  requireArraySize({config.decoderLayers, config.decoderHidden});
  requireArraySize({config.numPrompts});
  requireArraySize({config.encoderDim});
  requireArraySize(config.cacheChannelShape);
  requireArraySize(config.cacheTimeShape);
  if (config.maxAudioSamples) requireArraySize({*config.maxAudioSamples});
}

}  // namespace

void NemotronStreamingConfig::throwUnknownPromptLanguage(const std::string& language) const {
  std::string available;
  int listed = 0;
  for (const auto& [key, index] : promptDictionary) {
    // The counter is compared before it is raised, so the loop stops at the thirteenth entry and
    // the message stays short.
    if (listed++ == 12) break;
    available += (available.empty() ? "" : ", ") + key;
  }
  throw ASRError::processingFailed("Unknown Nemotron prompt language '" + language + "'. Available: " + available);
}

const char* modelLayoutName(NemotronModelLayout layout) {
  // With no default case, compilers can warn when a new layout lacks a name. The return below
  // serves values outside the enumeration.
  switch (layout) {
    case NemotronModelLayout::legacy: return "legacy";
    case NemotronModelLayout::singleEncoder: return "singleEncoder";
    case NemotronModelLayout::splitEncoder: return "splitEncoder";
    case NemotronModelLayout::offlineEncoder: return "offlineEncoder";
  }
  return "unknown";
}

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& file) {
  std::string contents;
  try {
    contents = readModelFile(file);
  } catch (const ModelFileError& error) {
    // Translated so that callers meet the same error type for an unreadable file as for a
    // malformed one.
    throw ASRError::processingFailed(std::string("Cannot read metadata.json: ") + error.what());
  }
  return fromJsonText(contents, file.string());
}

NemotronStreamingConfig NemotronStreamingConfig::fromJsonText(const std::string& contents, const std::string& source) {
  Json root;
  try {
    root = Json::parse(contents);
  } catch (const Json::exception& error) {
    throw ASRError::processingFailed("Cannot parse metadata.json at " + source + ": " + error.what());
  }
  // An array gets the plain format error; a lone number, string or null gets the message that
  // names the source.
  if (root.is_array()) invalidFormat();
  if (!root.is_object()) {
    throw ASRError::processingFailed("Cannot parse metadata.json at " + source +
                                     ": the top level is not an object or an array");
  }
  const Json* top = &root;
  const auto key = [top](const char* name) { return member(top, name); };

  // Sections.
  Shapes shapes;
  if (const Json* section = key("shapes"); section != nullptr && section->is_object()) {
    bool valid = true;
    for (const auto& [name, value] : section->items()) {
      auto list = integers(&value);
      if (!list) {
        valid = false;
        break;
      }
      shapes[name] = std::move(*list);
    }
    // One malformed shape discards them all, so each field that would use a shape moves on to its
    // next fallback.
    if (!valid) shapes.clear();
  }
  const Json* coreml = key("coreml");
  // An empty section counts as absent. member() accepts the null, so the lookups below need no
  // test.
  if (coreml != nullptr && (!coreml->is_object() || coreml->empty())) coreml = nullptr;
  std::set<std::string> components;
  if (const Json* section = member(coreml, "components"); section != nullptr && section->is_object()) {
    for (const auto& [name, value] : section->items()) {
      if (!value.is_string()) {
        // A single entry that is not a string empties the set, and the layout can then be neither
        // split nor single encoder.
        components.clear();
        break;
      }
      components.insert(name);
    }
  }
  const Json* streaming = key("streaming");
  if (streaming != nullptr && !streaming->is_object()) streaming = nullptr;

  NemotronStreamingConfig config;
  const auto stepShapeFrames = dimension(shapes, "processed_signal_step", 2);
  const auto initShapeFrames = dimension(shapes, "processed_signal_init", 2);
  const bool isOffline = text(key("model_layout")) == std::optional<std::string>("offline_encoder");
  // Both signs are needed: the step input's shape and a component named "encoder".
  const bool hasEncoderComponent = shapes.count("processed_signal_step") > 0 && components.count("encoder") > 0;

  const auto cacheSizes = integers(member(streaming, "pre_encode_cache_size"));
  const auto preEncodeCache = integer(key("pre_encode_cache"));
  if (cacheSizes && !cacheSizes->empty()) {
    config.initPreEncodeCache = cacheSizes->front();
    // A list [0, 9] gives 0 for the first chunk and 9 for later ones. A separate
    // "pre_encode_cache" replaces only the later value.
    config.preEncodeCache = preEncodeCache.value_or(cacheSizes->back());
  } else {
    config.preEncodeCache = config.initPreEncodeCache = preEncodeCache.value_or(9);
  }

  const auto totalMelFrames = integer(key("total_mel_frames"));
  // Settled first, because the two widths below fall back on it. With no keys and no shapes all
  // three are 121.
  config.stepTotalMelFrames =
      integer(key("step_total_mel_frames")).value_or(stepShapeFrames.value_or(totalMelFrames.value_or(121)));
  config.initTotalMelFrames =
      integer(key("init_total_mel_frames")).value_or(initShapeFrames.value_or(config.stepTotalMelFrames));
  config.totalMelFrames = totalMelFrames.value_or(config.stepTotalMelFrames);
  const bool hasSplitComponents = components.count("encoder_init") > 0 && components.count("encoder_step") > 0;

  if (const auto chunk = integer(key("chunk_mel_frames"))) {
    config.chunkMelFrames = *chunk;
  } else if (hasEncoderComponent) {
    // Saturates rather than wrapping for absurd values; validation rejects them.
    int64_t difference = 0;
    if (__builtin_sub_overflow(config.stepTotalMelFrames, config.preEncodeCache, &difference)) invalidFormat();
    // A step input of 121 frames less a cache of 9 gives 112 new frames. A cache as wide as the
    // step input would give 0, which is raised to 1.
    config.chunkMelFrames = std::max<int64_t>(1, difference);
  } else {
    config.chunkMelFrames = 112;
  }

  const auto shiftList = integers(member(streaming, "shift_size"));
  const auto chunkList = integers(member(streaming, "chunk_size"));
  if (const auto shift = integer(key("shift_mel_frames"))) {
    config.shiftMelFrames = *shift;
  } else if (shiftList && !shiftList->empty()) {
    // The last entry counts: [105, 112] gives a shift of 112, and the whole list is kept in
    // streamingShiftSizes. Without a list the shift equals the chunk, so chunks do not overlap.
    config.shiftMelFrames = shiftList->back();
  } else {
    config.shiftMelFrames = config.chunkMelFrames;
  }
  config.streamingShiftSizes = shiftList.value_or(std::vector<int64_t>{config.shiftMelFrames});
  config.streamingChunkSizes =
      chunkList.value_or(std::vector<int64_t>{config.initTotalMelFrames, config.stepTotalMelFrames});
  config.padAndDropPreencoded = flag(key("pad_and_drop_preencoded")).value_or(false);

  config.sampleRate = integer(key("sample_rate")).value_or(16000);
  config.melFeatures = integer(key("mel_features")).value_or(dimension(shapes, "processed_signal_step", 1).value_or(128));
  if (const auto chunkMs = integer(key("chunk_ms"))) {
    config.chunkMs = *chunkMs;
  } else {
    // The time follows the shift, not the chunk width: 112 frames give 1120 ms. The product is
    // checked here because validate() runs only after it is needed.
    const auto milliseconds = product(config.shiftMelFrames, 10);
    if (!milliseconds) invalidFormat();
    config.chunkMs = *milliseconds;
  }
  // 0 means that no width is known; offlineWindowGeometry() then counts it as 1500.
  config.maxMelFrames = integer(key("max_mel_frames")).value_or(dimension(shapes, "processed_signal", 2).value_or(0));
  config.vocabSize = integer(key("vocab_size")).value_or(1024);
  config.blankIdx = integer(key("blank_idx")).value_or(1024);
  config.encoderDim = integer(key("encoder_dim")).value_or(dimension(shapes, "encoded_step", 1).value_or(1024));
  config.decoderHidden = integer(key("decoder_hidden")).value_or(640);
  config.decoderLayers = integer(key("decoder_layers")).value_or(2);
  config.cacheChannelShape = integers(key("cache_channel_shape"))
                                 .value_or(shape(shapes, "cache_last_channel").value_or(std::vector<int64_t>{1, 24, 70, 1024}));
  config.cacheTimeShape = integers(key("cache_time_shape"))
                              .value_or(shape(shapes, "cache_last_time").value_or(std::vector<int64_t>{1, 24, 1024, 8}));

  // The order decides when several signs are present. Offline wins over all, and split comes
  // before single because a package with "encoder", "encoder_init" and "encoder_step" can satisfy
  // both tests.
  if (isOffline) {
    config.modelLayout = ModelLayout::offlineEncoder;
  } else if (hasSplitComponents) {
    config.modelLayout = ModelLayout::splitEncoder;
  } else if (hasEncoderComponent) {
    config.modelLayout = ModelLayout::singleEncoder;
  } else {
    config.modelLayout = ModelLayout::legacy;
  }

  // A flexible preprocessor has no limit, even if a key or shape gives one. Otherwise the key wins
  // over the shape, and with neither the limit stays absent.
  if (flag(member(coreml, "preprocessor_audio_flexible")) == std::optional<bool>(true)) {
    config.maxAudioSamples = std::nullopt;
  } else if (const auto samples = integer(key("max_audio_samples"))) {
    config.maxAudioSamples = samples;
  } else {
    config.maxAudioSamples = dimension(shapes, "audio_signal", 1);
  }

  config.runtimePrompt = flag(key("runtime_prompt")).value_or(false);
  config.promptDictionary = parsePromptDictionary(key("prompt_dictionary"));
  config.numPrompts = integer(key("num_prompts")).value_or(128);
  config.targetLang = text(key("target_lang"));

  std::string cacheIo = text(member(coreml, "encoder_cache_io")).value_or(text(key("encoder_cache_io")).value_or("FLOAT32"));
  std::transform(cacheIo.begin(), cacheIo.end(), cacheIo.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Any other text, a misspelt one included, means 32-bit caches; makeStates() picks the array
  // type from this flag.
  config.encoderCacheFloat16 = cacheIo == "FLOAT16" || cacheIo == "FP16";
  const auto projected = flag(member(coreml, "encoder_projected_kv_cache"));
  // An explicit "encoder_stateful" wins, so false there holds even when the projected cache flag
  // is true. Without it the projected flag decides, first from the coreml section, then from the
  // top level.
  config.encoderStateful = flag(member(coreml, "encoder_stateful"))
                               .value_or(projected.value_or(flag(key("encoder_projected_kv_cache")).value_or(false)));
  config.encoderProjectedKVCache = projected.value_or(flag(key("encoder_projected_kv_cache")).value_or(false));

  // Runs after all fields are derived, so fallbacks and defaults are checked just like given
  // values.
  validate(config);
  return config;
}

}  // namespace sonmark
