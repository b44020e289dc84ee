#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sonmark/ASR/StreamingChunkSize.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::eou {

// Tiny end-of-utterance model sets with the real feature names, element types and shapes,
// whose transcript a test chooses by writing audio ("speaking").
//
// Audio encoding. A token is a tone: token k (0-127) is a sine at the frequency whose energy
// lands in mel band k of the recogniser's 128-band front end. Silence is silence.
//
// What the models do with it:
//   streaming_encoder  "audio_signal" [1, 128, melFrames] f32 and the four caches ->
//                      "encoded_output" [1, 512, melFrames / 8]: frame t (mel columns 8t ..
//                      8t + 7) holds in channel 0 the loudest band of those columns, or -1
//                      when even that band is quiet (silence); every "new_*" cache is its
//                      input plus one, so hand-over shows.
//   decoder            "targets" [1,1] i32, "target_length" [1] i32, "h_in"/"c_in" [1,1,640]
//                      -> "decoder" [1,640,1] filled with the fed token, "h_out" = h_in + 1
//                      (it counts emissions since the state was zeroed), "c_out" filled with
//                      the fed token.
//   joint_decision     "encoder_step" [1,512,1], "decoder_step" [1,640,1] -> "token_id"
//                      [1,1,1] i32: 1024 (end of utterance) on silence, blank (1026) when the
//                      frame's token equals the fed one, else the frame's token.
// So a tone held over several frames reads as one token, and silence as end of utterance.
//
// Vocabulary ("vocab.json"): id k below 1024 is "▁w<k>", 1024 is "<EOU>", 1025 "<pad>".

inline constexpr int64_t kEncoderWidth = 512;
inline constexpr int64_t kDecoderWidth = 640;
inline constexpr int32_t kEou = 1024;
inline constexpr int32_t kBlank = 1026;

// The tone frequency that names token `band` (0-127); bands 48 and up are told apart
// reliably.
double toneFrequency(int64_t band);
// The piece of an id, and the text that the pieces of `ids` read as.
std::string vocabularyPiece(int64_t id);
std::string textFor(const std::vector<int64_t>& ids);

// 16 kHz samples: each token a tone of `toneSamples` samples (amplitude 0.5), followed by
// `silenceSamples` of silence.
std::vector<float> speak(const std::vector<int64_t>& tokens, int64_t toneSamples, int64_t silenceSamples = 0,
                         double sampleRate = 16000);
// Samples as an interleaved-free float buffer of `channels` equal channels at `sampleRate`.
std::shared_ptr<AudioPCMBuffer> pcmBuffer(const std::vector<float>& samples, double sampleRate, uint32_t channels);

// Encoder output built directly, for decoder tests: channel 0 of frame t is tokens[t]
// (-1 for silence).
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<int32_t>& tokens);

// Single models.
FixtureModel encoderFixture(StreamingChunkSize size);
FixtureModel encoderWithoutOutputFixture(StreamingChunkSize size);  // no "encoded_output"
FixtureModel decoderFixture();
// The decoder with one output left out ("decoder", "h_out" or "c_out").
FixtureModel decoderWithoutFixture(const std::string& output);
// "decoder" of shape [1, 640, 3]: the last step holds the fed token, the others -5.
FixtureModel multiStepDecoderFixture();
// Fails every run.
FixtureModel failingDecoderFixture();
FixtureModel jointFixture();
// Always answers the frame's token, never blank.
FixtureModel alwaysEmittingJointFixture();
FixtureModel jointWithoutTokenFixture();

// Real geometry with real matrix products, for benchmarks: an encoder of 17 cache layers of
// 512 that multiply cache and new frames, an LSTM of 640 and a joint 512 + 640 -> 640 -> 1027.
FixtureModel realGeometryEncoderFixture(StreamingChunkSize size);
FixtureModel realGeometryDecoderFixture();
FixtureModel realGeometryJointFixture();

std::string vocabularyJson();

struct SetOptions {
  StreamingChunkSize chunkSize = StreamingChunkSize::ms160;
  bool realGeometry = false;
};
// Writes "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and
// "vocab.json" into `folder`.
void writeModelSet(const std::filesystem::path& folder, const SetOptions& options);

// The fixture tool's sets, one per chunk size and a real-geometry one.
std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::eou
