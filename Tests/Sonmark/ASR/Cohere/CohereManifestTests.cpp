/*
 * Checks how Cohere manifest JSON becomes a CohereTranscribeAsrManifest and back. Tests edit the
 * fixture bundle's manifest as a JSON tree, then decode its serialized text, so parsing and field
 * checks run together. Required keys must be present with the right type, optional ones may be
 * missing or null, and failures surface as CohereManifestDecodingError. The last test encodes a
 * decoded manifest and checks the round trip, the key order and the number format.
 */
#include <gtest/gtest.h>

#include "Sonmark/ASR/Cohere/CohereTranscribeAsrManifest.h"
#include "Support/Fixtures/ASR/CohereFixtures.h"

using namespace sonmark;
using Json = nlohmann::ordered_json;
namespace fixture = sonmark::testing::cohere;

namespace {

// Builds a new bundle on each call and returns its manifest by value, so an edit made for one
// check never reaches the next.
Json fixtureManifest() { return fixture::makeBundle().manifest; }

CohereTranscribeAsrManifest decode(const Json& json) { return CohereTranscribeAsrManifest::decode(json.dump()); }

// The value at a dotted path ("decoder_cached.num_layers").
Json& node(Json& json, const std::string& path) {
  // A pointer walks the tree because a reference cannot be moved to the next level. For
  // "decoder_cached.num_layers" the loop finds the dot at index 14, steps into "decoder_cached"
  // and sets start to 15; the return then looks up "num_layers". operator[] creates a key that is
  // not there as null, so assigning through the result also adds keys.
  Json* node = &json;
  std::size_t start = 0;
  for (std::size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1) {
    node = &(*node)[path.substr(start, dot - start)];
  }
  return (*node)[path.substr(start)];
}

void erase(Json& json, const std::string& path) {
  // The last dot splits parent from key; a path without one is removed from the top level. npos is
  // tested first, as npos + 1 would wrap to 0.
  const auto dot = path.rfind('.');
  Json& parent = dot == std::string::npos ? json : node(json, path.substr(0, dot));
  parent.erase(dot == std::string::npos ? path : path.substr(dot + 1));
}

}  // namespace

TEST(CohereManifestTests, FixtureManifestDecodes) {
  const auto manifest = decode(fixtureManifest());
  EXPECT_EQ(manifest.modelID, "CohereLabs/cohere-transcribe-fixture");
  EXPECT_EQ(manifest.sampleRate, 16000);
  EXPECT_EQ(manifest.maxAudioSamples, 16000);
  EXPECT_EQ(manifest.promptIDs, (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(manifest.eosTokenID, 1);
  EXPECT_EQ(manifest.frontend.inputs, (std::vector<std::string>{"audio", "audio_length"}));
  ASSERT_TRUE(manifest.crossKVProjector && manifest.decoderCached);
  EXPECT_EQ(manifest.crossKVProjector->crossKOutput, "cross_k");
  EXPECT_EQ(manifest.decoderCached->cacheVOutput, "cache_v_out");
  EXPECT_EQ(manifest.decoderCached->headDim, 2);
  EXPECT_EQ(manifest.overlapSamples, 8000);
  EXPECT_EQ(manifest.maxAudioSeconds, 1.0);
}

TEST(CohereManifestTests, RequiredKeysMissingNullOrMistypedFail) {
  // Each required key with a value of a wrong type.
  const std::vector<std::pair<std::string, Json>> keys = {
      {"model_id", 7},
      {"sample_rate", "16000"},
      {"max_audio_samples", "480000"},
      {"max_feature_frames", 1.5},
      {"max_encoder_frames", true},
      {"decoder_max_len", Json::array()},
      {"default_max_new_tokens", 2.0},
      {"prompt_ids", Json::array({1, "2"})},
      {"id_to_token", Json::array({"a", 3})},
      {"frontend", "cohere_frontend.mlpackage"},
      {"frontend.package", 1},
      {"encoder.inputs", "audio"},
      {"decoder.outputs", Json::array({nullptr})},
      {"cross_kv_projector.package", Json::object()},
      {"cross_kv_projector.inputs", 3},
      {"decoder_cached.logits_output", 0},
      {"decoder_cached.num_layers", "1"},
      {"decoder_cached.num_heads", 1.25},
      {"decoder_cached.head_dim", nullptr},  // null is missing
  };
  // Three separate manifests per key, so each failure has a single cause: key removed, key null,
  // or key of the wrong type.
  for (const auto& [key, wrong] : keys) {
    Json missing = fixtureManifest();
    erase(missing, key);
    EXPECT_THROW(decode(missing), CohereManifestDecodingError) << key << " missing";
    Json null = fixtureManifest();
    node(null, key) = nullptr;
    EXPECT_THROW(decode(null), CohereManifestDecodingError) << key << " null";
    Json mistyped = fixtureManifest();
    node(mistyped, key) = wrong;
    EXPECT_THROW(decode(mistyped), CohereManifestDecodingError) << key << " as " << wrong.dump();
  }
  // The message names the key.
  Json json = fixtureManifest();
  node(json, "max_audio_samples") = "480000";
  // The table above already demands that this same value throws, so only the text of the message
  // is looked at here.
  try {
    decode(json);
  } catch (const CohereManifestDecodingError& error) {
    EXPECT_NE(std::string(error.what()).find("max_audio_samples"), std::string::npos) << error.what();
  }
  // Integers beyond 64 signed bits are not integers of the manifest.
  node(json, "max_audio_samples") = 18446744073709551615ULL;
  // 2^64 - 1 fits the JSON library's unsigned integer type, so a check for an integer kind alone
  // would accept it.
  EXPECT_THROW(decode(json), CohereManifestDecodingError);
}

TEST(CohereManifestTests, OptionalKeysNullOrMissingAreAbsent) {
  for (const char* key : {"precision", "quantize", "preemph", "max_audio_seconds", "overlap_seconds", "overlap_samples",
                          "eos_token_id", "pad_token_id", "cross_kv_projector", "decoder_cached",
                          "cross_kv_projector.cross_k_output", "decoder_cached.cache_v_output"}) {
    // Twelve keys in two forms give 24 manifests, and none may throw. For keys without a field
    // check below, decoding without an exception is the whole test.
    for (const bool null : {false, true}) {
      Json json = fixtureManifest();
      if (null) {
        node(json, key) = nullptr;
      } else {
        erase(json, key);
      }
      CohereTranscribeAsrManifest manifest;
      ASSERT_NO_THROW(manifest = decode(json)) << key;
      const std::string name = key;
      if (name == "preemph") {
        EXPECT_FALSE(manifest.preemph);
      }
      if (name == "eos_token_id") {
        EXPECT_FALSE(manifest.eosTokenID);
      }
      if (name == "overlap_samples") {
        EXPECT_FALSE(manifest.overlapSamples);
      }
      if (name == "decoder_cached") {
        EXPECT_FALSE(manifest.decoderCached);
      }
      if (name == "cross_kv_projector") {
        EXPECT_FALSE(manifest.crossKVProjector);
      }
      if (name == "cross_kv_projector.cross_k_output") {
        // Only one key inside the projector section is gone here, so the section itself is still
        // present and can be dereferenced.
        EXPECT_FALSE(manifest.crossKVProjector->crossKOutput);
      }
    }
  }
  // Mistyped optional values still fail.
  Json json = fixtureManifest();
  json["eos_token_id"] = "1";
  EXPECT_THROW(decode(json), CohereManifestDecodingError);
  json = fixtureManifest();
  json["overlap_seconds"] = "0.5";
  EXPECT_THROW(decode(json), CohereManifestDecodingError);
}

TEST(CohereManifestTests, ValuesAndPrecision) {
  Json json = fixtureManifest();
  json["preemph"] = 0;
  json["overlap_seconds"] = 2;  // any number is a double
  // An empty optional never equals a value, so this also shows that an explicit zero is kept apart
  // from an absent key.
  EXPECT_EQ(decode(json).preemph, 0.0f);
  EXPECT_EQ(decode(json).overlapSeconds, 2.0);
  json["preemph"] = 0.97;
  // Holds only if the value is narrowed to float, since 0.97 as a double and 0.97f compare
  // unequal.
  EXPECT_EQ(decode(json).preemph, 0.97f);

  struct Case {
    Json precision;
    bool fp16;
  };
  // The match is exact: other capitals or a trailing blank already mean not fp16, and so does
  // null.
  for (const auto& [precision, fp16] : {Case{"float16", true}, Case{"float32", false}, Case{nullptr, false},
                                        Case{"Float16", false}, Case{"float16 ", false}}) {
    json["precision"] = precision;
    EXPECT_EQ(decode(json).isFp16(), fp16) << precision.dump();
  }

  // Unknown keys anywhere are ignored; empty lists and non-positive sizes are accepted here.
  json = fixtureManifest();
  json["future"] = {{"x", 1}};
  json["encoder"]["extra"] = "y";
  json["decoder_cached"]["rope"] = 1.5;
  json["prompt_ids"] = Json::array();
  json["max_audio_samples"] = -1;
  const auto manifest = decode(json);
  EXPECT_TRUE(manifest.promptIDs.empty());
  EXPECT_EQ(manifest.maxAudioSamples, -1);
}

TEST(CohereManifestTests, SyntaxErrorCarriesTheParsersMessage) {
  try {
    CohereTranscribeAsrManifest::decode("{\"model_id\": ");
    FAIL();
  } catch (const CohereManifestDecodingError& error) {
    EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos) << error.what();
  }
  // Valid JSON with an array at the top: the parser has nothing to report, yet the same exception
  // type must come out.
  EXPECT_THROW(CohereTranscribeAsrManifest::decode("[1, 2]"), CohereManifestDecodingError);
  EXPECT_THROW(CohereTranscribeAsrManifest::decode(""), CohereManifestDecodingError);
  // A number past a double's range, which the parser reports as out of range.
  EXPECT_THROW(CohereTranscribeAsrManifest::decode("{\"sample_rate\": 1e400}"), CohereManifestDecodingError);
}

TEST(CohereManifestTests, EncodesInTableOrderAndLeavesAbsentKeysOut) {
  Json json = fixtureManifest();
  json["future"] = 1;
  json["preemph"] = 0.97;
  // One optional key goes at the top level and one inside a section, so the key lists below show
  // both left out rather than written as null.
  json.erase("quantize");
  json["decoder_cached"].erase("cache_k_output");
  const auto manifest = decode(json);
  const std::string encoded = manifest.encode();
  EXPECT_EQ(CohereTranscribeAsrManifest::decode(encoded), manifest);

  // Json is ordered_json, which keeps the order of the text; the default json type sorts keys and
  // would hide the encoder's order.
  const Json written = Json::parse(encoded);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model_id", "sample_rate", "preemph", "max_audio_samples",
                                            "max_audio_seconds", "overlap_seconds", "overlap_samples",
                                            "max_feature_frames", "max_encoder_frames", "decoder_max_len",
                                            "default_max_new_tokens", "prompt_ids", "eos_token_id", "pad_token_id",
                                            "id_to_token", "frontend", "encoder", "decoder", "cross_kv_projector",
                                            "decoder_cached"}));
  std::vector<std::string> cachedKeys;
  for (const auto& item : written["decoder_cached"].items()) cachedKeys.push_back(item.key());
  EXPECT_EQ(cachedKeys, (std::vector<std::string>{"package", "inputs", "outputs", "logits_output", "cache_v_output",
                                                  "num_layers", "num_heads", "head_dim"}));
  // The stored float widened to double would print as 0.9700000286102295; the comma in the
  // searched text makes sure that no further digits follow.
  EXPECT_NE(encoded.find("\"preemph\":0.97,"), std::string::npos) << encoded;
}
