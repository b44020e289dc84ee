/*
 * Converts a bundle's manifest between JSON text and the typed struct. Decoding parses the text,
 * then one reader for the root and one for each nested object fetch the values under strict type
 * checks, with a path that lets an error name the exact value. The first problem throws, so a
 * partly filled manifest never gets out. Encoding writes the same keys and leaves out empty
 * optionals, which decoding then sees as absent. A reader only refers to its JSON, so the parsed
 * root must outlive every reader made from it.
 */
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrManifest.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "Sonmark/Platform/Json.h"

namespace sonmark {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Reading with explicit type tests: nlohmann's implicit conversions would take "480000" or 1.5
// for an integer.
class Reader {
 public:
  // The path serves the error messages only. The root passes an empty one, which is reported as
  // "the manifest".
  Reader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) fail(path_.empty() ? "the manifest" : path_, "an object");
  }

  std::string string(const char* key) const { return stringValue(required(key), name(key)); }
  int64_t integer(const char* key) const { return integerValue(required(key), name(key)); }
  std::vector<std::string> strings(const char* key) const {
    const Json& value = required(key);
    if (!value.is_array()) fail(name(key), "an array of strings");
    std::vector<std::string> result;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The index goes into the name, so a wrong element is reported as, say, 'id_to_token[7]'.
      result.push_back(stringValue(value[i], name(key) + "[" + std::to_string(i) + "]"));
    }
    return result;
  }
  std::vector<int64_t> integers(const char* key) const {
    const Json& value = required(key);
    if (!value.is_array()) fail(name(key), "an array of integers");
    std::vector<int64_t> result;
    for (std::size_t i = 0; i < value.size(); ++i) {
      result.push_back(integerValue(value[i], name(key) + "[" + std::to_string(i) + "]"));
    }
    return result;
  }

  std::optional<std::string> optionalString(const char* key) const {
    const Json* value = optional(key);
    // Optional covers absence only: a value that is present with the wrong type still throws.
    return value ? std::optional(stringValue(*value, name(key))) : std::nullopt;
  }
  std::optional<int64_t> optionalInteger(const char* key) const {
    const Json* value = optional(key);
    return value ? std::optional(integerValue(*value, name(key))) : std::nullopt;
  }
  std::optional<double> optionalDouble(const char* key) const {
    const Json* value = optional(key);
    if (!value) return std::nullopt;
    // Whole numbers pass too, so an overlap_seconds of 5 is read as 5.0.
    if (!value->is_number()) fail(name(key), "a number");
    return value->get<double>();
  }
  // The object under the key, absent when missing or null.
  const Json* optional(const char* key) const {
    // A JSON null counts as a missing key. The pointer returned leads into the parsed document and
    // is valid only as long as that is.
    const auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  const Json& required(const char* key) const {
    const auto it = object_.find(key);
    // Null is treated as missing here too, so a required key set to null gets the missing-key
    // message and not a type error.
    if (it == object_.end() || it->is_null()) {
      throw CohereManifestDecodingError("The required key '" + name(key) + "' is missing");
    }
    return *it;
  }
  // A reader with the path "frontend" names its key "package" as "frontend.package"; the root
  // reader gives the bare key.
  std::string name(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

 private:
  [[noreturn]] static void fail(const std::string& what, const char* expected) {
    throw CohereManifestDecodingError("Expected " + std::string(expected) + " for '" + what + "'");
  }
  static std::string stringValue(const Json& value, const std::string& what) {
    if (!value.is_string()) fail(what, "a string");
    return value.get<std::string>();
  }
  static int64_t integerValue(const Json& value, const std::string& what) {
    // True for signed and unsigned integers alike, but not for 16000.0, which the parser stores as
    // a floating-point number.
    if (!value.is_number_integer()) fail(what, "an integer");
    // The parser stores non-negative integers as unsigned 64-bit values. One above
    // 9223372036854775807 would turn negative in the conversion below, so it is refused first.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fail(what, "a 64-bit signed integer");
    }
    return value.get<int64_t>();
  }

  // Held by reference, not owned: the JSON must stay in place while the reader is used.
  const Json& object_;
  std::string path_;
};

CohereTranscribeStageMeta decodeStage(const Reader& parent, const char* key) {
  const Reader reader(parent.required(key), parent.name(key));
  // The values fill the struct by position, so their order must match its fields. Braces also fix
  // the evaluation order, so a bad package is reported before bad inputs or outputs.
  return {reader.string("package"), reader.strings("inputs"), reader.strings("outputs")};
}

// Absent optional values are left out.
template <class T>
void put(OrderedJson& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

OrderedJson encodeStage(const CohereTranscribeStageMeta& stage) {
  // The ordered JSON type keeps keys in the order they are inserted; the plain one would sort
  // them.
  OrderedJson object;
  object["package"] = stage.package;
  object["inputs"] = stage.inputs;
  object["outputs"] = stage.outputs;
  return object;
}

}  // namespace

CohereTranscribeAsrManifest CohereTranscribeAsrManifest::decode(const std::string& json) {
  Json root;
  try {
    root = Json::parse(json);
  } catch (const Json::exception& error) {  // a syntax error, or a number past a double's range
    // Translated into the manifest's own error type, which the bundle loader catches and turns
    // into its invalid-manifest error.
    throw CohereManifestDecodingError(error.what());
  }
  const Reader reader(root, "");
  // The fields are read in a fixed order, so of several faults the first one in this order is
  // reported.
  CohereTranscribeAsrManifest manifest;
  manifest.modelID = reader.string("model_id");
  manifest.sampleRate = reader.integer("sample_rate");
  manifest.precision = reader.optionalString("precision");
  manifest.quantize = reader.optionalString("quantize");
  // Read as a double and narrowed to float, so digits beyond a float's precision are lost here.
  if (const auto preemph = reader.optionalDouble("preemph")) manifest.preemph = static_cast<float>(*preemph);
  manifest.maxAudioSamples = reader.integer("max_audio_samples");
  manifest.maxAudioSeconds = reader.optionalDouble("max_audio_seconds");
  manifest.overlapSeconds = reader.optionalDouble("overlap_seconds");
  manifest.overlapSamples = reader.optionalInteger("overlap_samples");
  manifest.maxFeatureFrames = reader.integer("max_feature_frames");
  manifest.maxEncoderFrames = reader.integer("max_encoder_frames");
  manifest.decoderMaxLen = reader.integer("decoder_max_len");
  manifest.defaultMaxNewTokens = reader.integer("default_max_new_tokens");
  manifest.promptIDs = reader.integers("prompt_ids");
  manifest.eosTokenID = reader.optionalInteger("eos_token_id");
  manifest.padTokenID = reader.optionalInteger("pad_token_id");
  manifest.idToToken = reader.strings("id_to_token");
  manifest.frontend = decodeStage(reader, "frontend");
  manifest.encoder = decodeStage(reader, "encoder");
  manifest.decoder = decodeStage(reader, "decoder");
  // An absent projector is fine, but once the object is there its package and feature lists are
  // required; only the two output names may be missing.
  if (const Json* object = reader.optional("cross_kv_projector")) {
    const Reader cross(*object, "cross_kv_projector");
    manifest.crossKVProjector = CohereTranscribeCrossKVMeta{
        cross.string("package"), cross.strings("inputs"), cross.strings("outputs"),
        cross.optionalString("cross_k_output"), cross.optionalString("cross_v_output")};
  }
  if (const Json* object = reader.optional("decoder_cached")) {
    const Reader cached(*object, "decoder_cached");
    // The logits name and the three sizes are required, while the cache output names stay
    // optional. A bundle without them still decodes, and the transcriber then uses the
    // full-sequence decoder.
    manifest.decoderCached = CohereTranscribeCachedDecoderMeta{
        cached.string("package"), cached.strings("inputs"), cached.strings("outputs"),
        cached.string("logits_output"), cached.optionalString("cache_k_output"),
        cached.optionalString("cache_v_output"), cached.integer("num_layers"), cached.integer("num_heads"),
        cached.integer("head_dim")};
  }
  return manifest;
}

std::string CohereTranscribeAsrManifest::encode() const {
  OrderedJson root;
  root["model_id"] = modelID;
  root["sample_rate"] = sampleRate;
  put(root, "precision", precision);
  put(root, "quantize", quantize);
  // Stored directly, the float would widen to a double, and 0.97 would be written with stray
  // digits such as 0.9700000286102295.
  if (preemph) root["preemph"] = json::floatValue(*preemph);
  root["max_audio_samples"] = maxAudioSamples;
  put(root, "max_audio_seconds", maxAudioSeconds);
  put(root, "overlap_seconds", overlapSeconds);
  put(root, "overlap_samples", overlapSamples);
  root["max_feature_frames"] = maxFeatureFrames;
  root["max_encoder_frames"] = maxEncoderFrames;
  root["decoder_max_len"] = decoderMaxLen;
  root["default_max_new_tokens"] = defaultMaxNewTokens;
  root["prompt_ids"] = promptIDs;
  put(root, "eos_token_id", eosTokenID);
  put(root, "pad_token_id", padTokenID);
  root["id_to_token"] = idToToken;
  root["frontend"] = encodeStage(frontend);
  root["encoder"] = encodeStage(encoder);
  root["decoder"] = encodeStage(decoder);
  // The key is written only when the projector is set, as an empty object would fail decoding for
  // lack of its required keys.
  if (crossKVProjector) {
    OrderedJson object;
    object["package"] = crossKVProjector->package;
    object["inputs"] = crossKVProjector->inputs;
    object["outputs"] = crossKVProjector->outputs;
    put(object, "cross_k_output", crossKVProjector->crossKOutput);
    put(object, "cross_v_output", crossKVProjector->crossVOutput);
    root["cross_kv_projector"] = std::move(object);
  }
  if (decoderCached) {
    OrderedJson object;
    object["package"] = decoderCached->package;
    object["inputs"] = decoderCached->inputs;
    object["outputs"] = decoderCached->outputs;
    object["logits_output"] = decoderCached->logitsOutput;
    put(object, "cache_k_output", decoderCached->cacheKOutput);
    put(object, "cache_v_output", decoderCached->cacheVOutput);
    object["num_layers"] = decoderCached->numLayers;
    object["num_heads"] = decoderCached->numHeads;
    object["head_dim"] = decoderCached->headDim;
    root["decoder_cached"] = std::move(object);
  }
  // Gives compact JSON on one line. The library throws here when a string is not valid UTF-8.
  return root.dump();
}

}  // namespace sonmark
