#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrModelVersion.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::parakeet {

// Tiny Parakeet model sets with the real feature names, element types and shapes, whose
// output a test chooses by writing audio ("speaking").
//
// Audio encoding. Every encoder frame is one block of 1280 samples (0.08 s at 16 kHz),
// split into four quarters of 320 samples, each holding one constant level:
//   quarter 0: token level  = (tokenId + 1) / 16384; 0 (silence) means blank
//   quarter 1: duration     = durationIndex / 16  (an index into TdtConfig.durationBins)
//   quarter 2: probability  = the confidence the joint reports (any float)
//   quarter 3: unused, 0
// Silence therefore decodes as blank with duration index 0 (one frame per step).
//
// What the models do with it:
//   Preprocessor  "audio_signal" [1, N] f32, "audio_length" [1] i32
//                 -> "mel" [1, 4, ceil(N/1280)] f32 (the four quarter means of every block,
//                    exact: the levels are multiples of 2^-14), "mel_length" = ceil(len/160)
//   Encoder       "mel", "mel_length" -> "encoder" [1, H, T] f32 (or [1, T, H] for the
//                 time-major form), "encoder_length" = ceil(mel_length/8). Channel 0 holds
//                 the token id (blank for silence), channel 1 the duration index, channel 2
//                 the probability; the other channels are 0.
//   Split pieces  piece 1 does the encoder's work into "hidden_out"; the others pass
//                 "hidden_in" on; the last names it "encoder" with "encoder_length".
//   Fused (110m)  Preprocessor -> "encoder" [1, 512, T], "encoder_length" directly.
//   Decoder       "targets" [1,1] i32, "target_length" [1] i32, "h_in"/"c_in" [L,1,640] f32
//                 -> "decoder" [1,640,1] filled with the fed token id, "h_out" = h_in + 1
//                 (so it counts runs since the state was zeroed), "c_out" filled with the
//                 fed token id.
//   JointDecision "encoder_step" [1,H,1], "decoder_step" [1,640,1] f32 -> "token_id",
//                 "token_prob", "duration" [1,1,1] (i32, f32, i32) read from channels 0-2.
// So the joint's answer at frame t is fixed by the audio of block t alone.
//
// Vocabulary ("parakeet_vocab.json", an array with one entry per id below the blank):
// ids 1-26 are "a"-"z" (inside a word), ids 101-126 "▁a"-"▁z" (starting a word), every
// other id "▁tok<id>". tokensForText("hello world") gives the ids that read back as that
// text.

inline constexpr int64_t kSamplesPerFrame = 1280;
inline constexpr float kTokenScale = 16384.0f;
inline constexpr float kDurationScale = 16.0f;

// What the joint returns at one frame. tokenId < 0 means blank (silence in quarter 0).
struct FrameSpec {
  int64_t tokenId = -1;
  int64_t durationIndex = 0;
  float probability = 0;
};

// Writes one frame's block into `samples` (grown as needed) at frame `frameIndex`.
void writeFrame(std::vector<float>& samples, int64_t frameIndex, const FrameSpec& frame);
// One block per frame description, back to back.
std::vector<float> speakFrames(const std::vector<FrameSpec>& frames);

// A token to speak with the duration index (into the default bins 0-4) it should carry.
struct SpokenToken {
  int64_t tokenId = 0;
  int64_t durationIndex = 1;
  float probability = 0.9f;
};
// Places the tokens from frame `startFrame` on, each at the frame its predecessor's duration
// leads to (durations must be at least 1 frame, bins 0-4 = 0-4 frames), with silence
// between and `totalSamples` samples in all (at least enough for the tokens plus a frame).
std::vector<float> speakTokens(const std::vector<SpokenToken>& tokens, int64_t totalSamples, int64_t startFrame = 0);

// The vocabulary piece of an id, and ids whose pieces read back as `text` (a-z and spaces).
std::string vocabularyPiece(int64_t id);
std::vector<int64_t> tokensForText(const std::string& text);
// "parakeet_vocab.json" with `count` entries.
std::string vocabularyJson(int64_t count);

// Encoder output built directly, for decoder tests: channels 0-2 as the encoder would write
// them for these frames. Time-major gives [1, T, H], otherwise [1, H, T].
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<FrameSpec>& frames, int64_t hiddenSize, int64_t blankId,
                                            bool timeMajor = false);

// Single models.
FixtureModel preprocessorFixture();
FixtureModel encoderFixture(int64_t hiddenSize, int64_t blankId, bool timeMajor = false);
// Piece `index` (1-based) of `count`.
FixtureModel splitEncoderPieceFixture(int index, int count, int64_t hiddenSize, int64_t blankId);
FixtureModel fusedPreprocessorFixture(int64_t hiddenSize, int64_t blankId);
// "Encoder" whose frames are one-hot in the spoken token (id modulo the hidden size) and zero
// for silence, so different words pool to clearly different embeddings.
FixtureModel oneHotEncoderFixture(int64_t hiddenSize);
FixtureModel decoderFixture(int64_t layers);
FixtureModel jointFixture(int64_t hiddenSize);

// A decoder whose "decoder" output is filled with its run count since the state was zeroed
// (h_in + 1, read from h_in[0, 0, 0]), and a joint that adds that count to every token it
// reads from the audio: the text then depends on the LSTM state each call decodes with.
FixtureModel stateDependentDecoderFixture(int64_t layers);
FixtureModel stateDependentJointFixture(int64_t hiddenSize, int64_t blankId);

// Parakeet's real geometry with real matrix products: 2-layer LSTM of 640 over an embedding
// of 8193 ids, and a joint of 1024 + 640 -> 640 -> 8193 tokens + 5 durations. Random weights
// with a fixed seed and a blank bias so that most frames are blank.
FixtureModel realGeometryDecoderFixture();
FixtureModel realGeometryJointFixture();

// An encoder stack of the real size for runtime benchmarks: `layers` blocks of width 1024 over
// a 15 s window ("features" [1, 188, 1024] -> "encoded", same shape), each with two
// feed-forward halves of 4096 and one self-attention, about 8 GFLOP per block. The blocks share
// one set of random weights, so the model stays small on disk while running every product.
inline constexpr int64_t kEncoderStackFrames = 188;
inline constexpr int64_t kEncoderStackWidth = 1024;
FixtureModel encoderStackFixture(int layers);
// Its multiply-add work per window, in floating-point operations (2 per multiply-add).
double encoderStackFlops(int layers);

// The speakable preprocessor and encoder, also running matrix products on their input (and
// adding 0 × their sum, so the outputs stay the speakable ones): model time a benchmark can
// measure, of roughly the real stages' shape.
FixtureModel computingPreprocessorFixture();
FixtureModel computingEncoderFixture(int64_t hiddenSize, int64_t blankId);

enum class EncoderForm { whole, timeMajor, split };

struct SetOptions {
  AsrModelVersion version = AsrModelVersion::v3;
  EncoderForm encoderForm = EncoderForm::whole;
  int pieceCount = 2;  // for EncoderForm::split
  bool realGeometry = false;
  bool stateDependent = false;  // the state-dependent decoder and joint above
  // Computing preprocessor and encoder (EncoderForm::whole only).
  bool computing = false;
};

// writeModelBundle for any bundle name: the builder names the TorchScript class after the
// model, which must be an identifier, so names such as "Encoder-1" are written under a
// stand-in name and renamed.
std::filesystem::path writeBundle(const std::filesystem::path& folder, FixtureModel model);

// Writes a complete model folder (bundles and vocabulary) for the options into `folder`.
void writeModelSet(const std::filesystem::path& folder, const SetOptions& options);

// The fixture tool's Parakeet sets.
std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::parakeet
