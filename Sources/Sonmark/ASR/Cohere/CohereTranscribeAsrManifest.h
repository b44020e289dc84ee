#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// A manifest that is not JSON, or lacks a required key, or holds a value of another type.
class CohereManifestDecodingError : public Error {
 public:
  using Error::Error;
};

// One stage of the bundle: its package and feature names, in the order the callers rely on.
struct CohereTranscribeStageMeta {
  std::string package;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;

  bool operator==(const CohereTranscribeStageMeta&) const = default;
};

struct CohereTranscribeCrossKVMeta {
  std::string package;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<std::string> crossKOutput;
  std::optional<std::string> crossVOutput;

  bool operator==(const CohereTranscribeCrossKVMeta&) const = default;
};

struct CohereTranscribeCachedDecoderMeta {
  std::string package;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string logitsOutput;
  std::optional<std::string> cacheKOutput;
  std::optional<std::string> cacheVOutput;
  int64_t numLayers = 0;
  int64_t numHeads = 0;
  int64_t headDim = 0;

  bool operator==(const CohereTranscribeCachedDecoderMeta&) const = default;
};

// The decoded "coreml_manifest.json" of a Cohere bundle. Decoding checks presence and JSON
// types only; the bundle's contract checks catch what the models cannot honour. Absent optional
// values get their defaults from their users.
struct CohereTranscribeAsrManifest {
  std::string modelID;
  int64_t sampleRate = 0;
  std::optional<std::string> precision;
  std::optional<std::string> quantize;
  std::optional<float> preemph;
  int64_t maxAudioSamples = 0;
  std::optional<double> maxAudioSeconds;
  std::optional<double> overlapSeconds;
  std::optional<int64_t> overlapSamples;
  int64_t maxFeatureFrames = 0;
  int64_t maxEncoderFrames = 0;
  int64_t decoderMaxLen = 0;
  int64_t defaultMaxNewTokens = 0;
  std::vector<int64_t> promptIDs;
  std::optional<int64_t> eosTokenID;
  std::optional<int64_t> padTokenID;
  std::vector<std::string> idToToken;
  CohereTranscribeStageMeta frontend;
  CohereTranscribeStageMeta encoder;
  CohereTranscribeStageMeta decoder;
  std::optional<CohereTranscribeCrossKVMeta> crossKVProjector;
  std::optional<CohereTranscribeCachedDecoderMeta> decoderCached;

  // "precision" is exactly "float16".
  bool isFp16() const { return precision == "float16"; }

  // Throws CohereManifestDecodingError naming the key, or carrying the parser's message.
  static CohereTranscribeAsrManifest decode(const std::string& json);
  // Keys in table order; absent optional keys left out.
  std::string encode() const;

  bool operator==(const CohereTranscribeAsrManifest&) const = default;
};

}  // namespace sonmark
