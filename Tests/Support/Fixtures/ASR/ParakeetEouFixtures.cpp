/*
 * Pairs short TorchScript models with audio that makes them produce chosen token ids, so a test
 * can decide the transcript. speak() places tones at the frequencies from toneFrequency(), the
 * encoder source turns mel columns back into band numbers, and the joint source compares these
 * with the token the decoder was last fed. The describe helpers hold the feature names and shapes,
 * and the builders add source text and, for real geometry, seeded random weights. writeModelSet()
 * puts three models and a vocabulary into one folder, and fixtureSets() wraps it in callbacks that
 * run later.
 */
#include "Support/Fixtures/ASR/ParakeetEouFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>

#include "Sonmark/Foundation/LogMelFeatures.h"
#include "Sonmark/Platform/Audio/AudioFormat.h"

namespace sonmark::testing::eou {

namespace fs = std::filesystem;

namespace {

// The TorchScript sources below repeat these sizes as plain numbers (128, 17, 70 and 8), so a
// change here needs the same change in their text.
constexpr int64_t kMelBands = 128;
constexpr int64_t kLayers = 17;
constexpr int64_t kChannelFrames = 70;
constexpr int64_t kTimeFrames = 8;
// Ids 0 to 1026, with blank as the last one, so the embedding table of the real-geometry decoder
// has a row for blank too.
constexpr int64_t kVocabulary = 1027;


// Inputs and outputs every encoder shares; only "encoded_output" differs in what it holds.
void describeEncoder(FixtureModel& model, StreamingChunkSize size, bool withOutput) {
  const auto f32 = MLMultiArrayDataType::float32;
  const auto i32 = MLMultiArrayDataType::int32;
  // The cache shapes are named once and used for both the inputs and the "new_*" outputs, because
  // a caller feeds the outputs of one chunk back in as the inputs of the next.
  const std::vector<int64_t> preCache{1, kMelBands, size.preCacheSize()};
  const std::vector<int64_t> channel{kLayers, 1, kChannelFrames, kEncoderWidth};
  const std::vector<int64_t> time{kLayers, 1, kEncoderWidth, kTimeFrames};
  model.name = "streaming_encoder";
  model.description.inputs = {arrayFeature("audio_signal", f32, {1, kMelBands, size.melFrames()}),
                              arrayFeature("audio_length", i32, {1}),
                              arrayFeature("pre_cache", f32, preCache),
                              arrayFeature("cache_last_channel", f32, channel),
                              arrayFeature("cache_last_time", f32, time),
                              arrayFeature("cache_last_channel_len", i32, {1})};
  model.description.outputs = {arrayFeature("new_pre_cache", f32, preCache),
                               arrayFeature("new_cache_last_channel", f32, channel),
                               arrayFeature("new_cache_last_time", f32, time),
                               arrayFeature("new_cache_last_channel_len", i32, {1})};
  // The division rounds down like the "// 8" in the encoder sources: 17 mel columns would give 2
  // frames and leave out the last column. The flag has to agree with what the source returns.
  if (withOutput) {
    model.description.outputs.insert(model.description.outputs.begin(),
                                     arrayFeature("encoded_output", f32, {1, kEncoderWidth, size.melFrames() / 8}));
  }
}

// Averages eight mel columns per band, then takes the maximum over the bands, which yields both
// the level and the band number. A tone in band 60 during columns 8 to 15 gives 60.0 in frame 1; a
// best mean below -10 gives -1.0. The token row and 511 zero rows make up the 512 channels.
// WITH_OUTPUT is a placeholder that has to become True or False before the source can compile.
const char* kSpeakableEncoder = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["audio_signal"][0]
    frames = mel.size(1) // 8
    grouped = mel[:, :frames * 8].reshape(128, frames, 8).mean(2)
    best = torch.max(grouped, 0)
    token = torch.where(best[0] < -10.0, torch.full_like(best[0], -1.0), best[1].float())
    encoded = torch.cat([token.unsqueeze(0), torch.zeros([511, frames])], 0).unsqueeze(0)
    outputs = {"new_pre_cache": inputs["pre_cache"] + 1.0,
               "new_cache_last_channel": inputs["cache_last_channel"] + 1.0,
               "new_cache_last_time": inputs["cache_last_time"] + 1.0,
               "new_cache_last_channel_len": inputs["cache_last_channel_len"] + 1}
    if WITH_OUTPUT:
        outputs["encoded_output"] = encoded
    return outputs
)";

// The search goes on behind the inserted value, so a value that contains the key is not replaced
// again. The key must not be empty, since an empty key is found at each new position and the loop
// would not end.
std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// The step count changes just the last axis of "decoder". The state arrays have one shape on both
// sides, so "h_out" and "c_out" can be passed back as "h_in" and "c_in".
void describeDecoder(FixtureModel& model, int64_t steps = 1) {
  const auto f32 = MLMultiArrayDataType::float32;
  const std::vector<int64_t> state{1, 1, kDecoderWidth};
  model.name = "decoder";
  model.description.inputs = {arrayFeature("targets", MLMultiArrayDataType::int32, {1, 1}),
                              arrayFeature("target_length", MLMultiArrayDataType::int32, {1}),
                              arrayFeature("h_in", f32, state), arrayFeature("c_in", f32, state)};
  model.description.outputs = {arrayFeature("decoder", f32, {1, kDecoderWidth, steps}),
                               arrayFeature("h_out", f32, state), arrayFeature("c_out", f32, state)};
}

// Both inputs hold a single time step, so the joint is run once per decision rather than over a
// whole chunk.
void describeJoint(FixtureModel& model) {
  model.name = "joint_decision";
  model.description.inputs = {
      arrayFeature("encoder_step", MLMultiArrayDataType::float32, {1, kEncoderWidth, 1}),
      arrayFeature("decoder_step", MLMultiArrayDataType::float32, {1, kDecoderWidth, 1})};
  model.description.outputs = {arrayFeature("token_id", MLMultiArrayDataType::int32, {1, 1, 1})};
}

// Binary mode keeps line ends as given on every platform. A failed open leaves the stream in a
// failed state, so the one check after the write covers that case too.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace

// Picks the FFT bin with the largest weight in the band's mel filter, so that a sine there puts
// its energy where this band responds most. The filterbank is built on the first call and shared
// by later ones. Its parameters have to match those of the recogniser's front end, or tones would
// land in other bands.
double toneFrequency(int64_t band) {
  static const auto filterbank = AudioMelSpectrogram::createMelFilterbank(512, kMelBands, 16000, 0.0f, 8000.0f);
  // This check has to come before the cast below, which would turn a negative band into a huge
  // index.
  if (band < 0 || band >= kMelBands) throw std::invalid_argument("toneFrequency: bands are 0-127");
  const auto& weights = filterbank[static_cast<std::size_t>(band)];
  std::size_t best = 0;
  for (std::size_t bin = 1; bin < weights.size(); ++bin) {
    // The strict comparison keeps the lowest bin when weights are equal.
    if (weights[bin] > weights[best]) best = bin;
  }
  // Bins lie 16000 / 512 = 31.25 Hz apart, so bin 64 becomes 2000 Hz.
  return static_cast<double>(best) * 16000.0 / 512.0;
}

// U+2581 is the SentencePiece mark for the start of a word, so an ordinary piece reads as a word
// of its own.
std::string vocabularyPiece(int64_t id) {
  if (id == kEou) return "<EOU>";
  if (id == kEou + 1) return "<pad>";
  return "\u2581w" + std::to_string(id);
}

// The ids 5 and 60 give "w5 w60", and an empty list gives an empty text. The ids of end of
// utterance and padding get no special treatment, so leave them out of the list.
std::string textFor(const std::vector<int64_t>& ids) {
  std::string text;
  for (const int64_t id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
  return text;
}

// Tokens must be 0 to 127, otherwise toneFrequency() throws. Lengths count samples, not time:
// 16000 samples last one second at 16 kHz but a third of a second at 48 kHz, while the pitch stays
// the same because the step below depends on the rate.
std::vector<float> speak(const std::vector<int64_t>& tokens, int64_t toneSamples, int64_t silenceSamples,
                         double sampleRate) {
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(toneSamples) * tokens.size() + static_cast<std::size_t>(silenceSamples));
  for (const int64_t token : tokens) {
    // Phase advance per sample in radians: 2000 Hz at 16 kHz gives 2 pi / 8, one cycle in eight
    // samples. The phase starts from zero again with each token.
    const double step = 2.0 * std::numbers::pi * toneFrequency(token) / sampleRate;
    for (int64_t i = 0; i < toneSamples; ++i) {
      samples.push_back(static_cast<float>(0.5 * std::sin(step * static_cast<double>(i))));
    }
  }
  samples.resize(samples.size() + static_cast<std::size_t>(silenceSamples), 0.0f);
  return samples;
}

std::shared_ptr<AudioPCMBuffer> pcmBuffer(const std::vector<float>& samples, double sampleRate, uint32_t channels) {
  // The last argument asks for separate channels. The copy below relies on that, as it writes a
  // full run of consecutive samples through each channel pointer.
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, sampleRate, channels, false);
  if (!format) throw std::invalid_argument("pcmBuffer: bad format");
  auto buffer = AudioPCMBuffer::make(*format, static_cast<uint32_t>(samples.size()));
  if (!buffer) throw std::runtime_error("pcmBuffer: no storage");
  for (float* channel : buffer->floatChannelData()) std::copy(samples.begin(), samples.end(), channel);
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  return buffer;
}

std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<int32_t>& tokens) {
  const auto frames = static_cast<int64_t>(tokens.size());
  auto array = MLMultiArray::make({1, kEncoderWidth, frames}, MLMultiArrayDataType::float32);
  // Time is the last axis, so the flat index t is element [0, 0, t], frame t of channel 0. The
  // other 511 channels are not written here; the speakable joint reads channel 0 alone.
  for (int64_t t = 0; t < frames; ++t) array->setFloat(static_cast<std::size_t>(t), static_cast<float>(tokens[t]));
  return array;
}

FixtureModel encoderFixture(StreamingChunkSize size) {
  FixtureModel model;
  describeEncoder(model, size, true);
  // The value is spelled the Python way, and it has to match the flag given to describeEncoder(),
  // so that description and returned dictionary name the same outputs.
  model.source = replaceAll(kSpeakableEncoder, "WITH_OUTPUT", "True");
  return model;
}

// Leaves "encoded_output" out of both the description and the returned dictionary; the caches are
// still handed on as usual.
FixtureModel encoderWithoutOutputFixture(StreamingChunkSize size) {
  FixtureModel model;
  describeEncoder(model, size, false);
  model.source = replaceAll(kSpeakableEncoder, "WITH_OUTPUT", "False");
  return model;
}

// expand() gives a view in which 640 channels share one number, and contiguous() writes them out
// as real elements. Keep the result in "outputs" and return it on a line of its own, because
// decoderWithoutFixture() edits exactly that line.
FixtureModel decoderFixture() {
  FixtureModel model;
  describeDecoder(model);
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    fed = inputs["targets"].float().reshape(1, 1, 1)
    outputs = {"decoder": fed.expand(1, 640, 1).contiguous(),
               "h_out": inputs["h_in"] + 1.0,
               "c_out": torch.zeros_like(inputs["c_in"]) + fed}
    return outputs
)";
  return model;
}

// The name must be one of the decoder's three outputs. With another name the description stays as
// it is, and the added pop() fails when the model runs.
FixtureModel decoderWithoutFixture(const std::string& output) {
  FixtureModel model = decoderFixture();
  auto& outputs = model.description.outputs;
  std::erase_if(outputs, [&](const MLFeatureDescription& feature) { return feature.name == output; });
  // The new text contains the key again, which works because replaceAll() continues behind what it
  // has inserted.
  model.source = replaceAll(model.source, "    return outputs", "    outputs.pop(\"" + output + "\")\n    return outputs");
  return model;
}

// Shows whether a caller takes the last step. With 60 as both the frame's token and the fed one,
// the last step makes the speakable joint answer blank, while an earlier step holds -5, differs
// from 60 and lets the token out a second time.
FixtureModel multiStepDecoderFixture() {
  FixtureModel model;
  describeDecoder(model, 3);
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    fed = inputs["targets"].float().reshape(1, 1, 1)
    earlier = torch.full([1, 640, 2], -5.0)
    return {"decoder": torch.cat([earlier, fed.expand(1, 640, 1)], 2),
            "h_out": inputs["h_in"] + 1.0,
            "c_out": torch.zeros_like(inputs["c_in"]) + fed}
)";
  return model;
}

// A missing output rather than a raise: a program, which cannot raise, fails the same way.
FixtureModel failingDecoderFixture() { return decoderWithoutFixture("decoder"); }

// The order of the two where() calls matters. A silent frame holds -1, which differs from the fed
// token, so the first call passes -1 on and the second turns it into 1024. For a tone 60, a fed
// 1026 gives 60, and a fed 60 then gives 1026.
FixtureModel jointFixture() {
  FixtureModel model;
  describeJoint(model);
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = inputs["encoder_step"][:, :1, :]
    fed = inputs["decoder_step"][:, :1, :]
    answer = torch.where(token != fed, token, torch.full_like(token, 1026.0))
    answer = torch.where(token < 0.0, torch.full_like(token, 1024.0), answer)
    return {"token_id": answer.int()}
)";
  return model;
}

// Ignores the decoder step, so repeated runs on one frame give the same id again. A caller that
// stays on a frame until blank needs a limit of its own to get past it. Silence comes out as -1
// here.
FixtureModel alwaysEmittingJointFixture() {
  FixtureModel model;
  describeJoint(model);
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"token_id": inputs["encoder_step"][:, :1, :].int()}
)";
  return model;
}

FixtureModel jointWithoutTokenFixture() {
  FixtureModel model;
  describeJoint(model);
  // Replaces the output list from describeJoint(), so "token_id" is absent from the description as
  // well as from the result.
  model.description.outputs = {arrayFeature("token_prob", MLMultiArrayDataType::float32, {1, 1, 1})};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"token_prob": inputs["encoder_step"][:, :1, :].clone()}
)";
  return model;
}

FixtureModel realGeometryEncoderFixture(StreamingChunkSize size) {
  // Seeds torch's global generator so that the weights are the same on each call. They also depend
  // on the order of the draws, so a new randn() before an existing one changes the later weights.
  torch::manual_seed(512);
  // Dividing by the root of the input width keeps the spread of a matrix product about as large as
  // that of its input, so values neither blow up nor fade through 17 layers.
  const double scale = 1.0 / std::sqrt(static_cast<double>(kEncoderWidth));
  FixtureModel model;
  describeEncoder(model, size, true);
  model.parameters = {
      {"w_in", torch::randn({kMelBands * 8, kEncoderWidth}) / std::sqrt(static_cast<double>(kMelBands * 8))},
      {"w_layers", torch::randn({kLayers, kEncoderWidth, kEncoderWidth}) * scale},
  };
  // Each frame flattens 8 columns of 128 bands into 1024 values. Each layer multiplies the 70
  // cached rows together with the new ones, keeps the last new rows as its result and the last 70
  // rows of its input as the next cache. With 2 new frames that is 72 rows in and 70 kept, and the
  // cache length grows by 2 up to 70. The chunk must have at least PRE_CACHE mel columns.
  model.source = replaceAll(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["audio_signal"][0]
    frames = mel.size(1) // 8
    h = torch.mm(mel[:, :frames * 8].reshape(128, frames, 8).permute(1, 0, 2).reshape(frames, 1024), self.w_in)
    channel = inputs["cache_last_channel"]
    time = inputs["cache_last_time"]
    channels: List[Tensor] = []
    times: List[Tensor] = []
    for layer in range(17):
        context = torch.cat([channel[layer, 0], h], 0)
        mixed = torch.mm(context, self.w_layers[layer])
        h = torch.tanh(mixed[mixed.size(0) - frames:])
        channels.append(context[context.size(0) - 70:])
        both = torch.cat([time[layer, 0], h.t()], 1)
        times.append(both[:, both.size(1) - 8:])
    length = torch.clamp(inputs["cache_last_channel_len"] + frames, max=70)
    return {"encoded_output": h.t().unsqueeze(0).contiguous(),
            "new_pre_cache": mel[:, mel.size(1) - PRE_CACHE:].unsqueeze(0).contiguous(),
            "new_cache_last_channel": torch.stack(channels, 0).unsqueeze(1),
            "new_cache_last_time": torch.stack(times, 0).unsqueeze(1),
            "new_cache_last_channel_len": length}
)",
                            "PRE_CACHE", std::to_string(size.preCacheSize()));
  return model;
}

FixtureModel realGeometryDecoderFixture() {
  torch::manual_seed(640);
  const double scale = 1.0 / std::sqrt(static_cast<double>(kDecoderWidth));
  FixtureModel model;
  describeDecoder(model);
  // The LSTM weights have four blocks of 640 rows, one for each gate and one for the cell
  // candidate. The braces evaluate their entries from left to right, so the seed fixes each
  // matrix.
  model.parameters = {
      {"embedding", torch::randn({kVocabulary, kDecoderWidth}) * 0.5},
      {"w_ih", torch::randn({4 * kDecoderWidth, kDecoderWidth}) * scale},
      {"w_hh", torch::randn({4 * kDecoderWidth, kDecoderWidth}) * scale},
      {"bias", torch::zeros({4 * kDecoderWidth})},
  };
  // The leading layer axis of the states is dropped for lstm_cell() and put back afterwards. The
  // new hidden state serves as the decoder output too, just with a time axis at the end. One zero
  // bias stands for both the input and the hidden term.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = torch.embedding(self.embedding, inputs["targets"].long().reshape(1))
    h, c = torch.lstm_cell(x, [inputs["h_in"][0], inputs["c_in"][0]], self.w_ih, self.w_hh, self.bias, self.bias)
    return {"decoder": h.unsqueeze(2), "h_out": h.unsqueeze(0), "c_out": c.unsqueeze(0)}
)";
  return model;
}

FixtureModel realGeometryJointFixture() {
  torch::manual_seed(1027);
  auto bias = torch::zeros({kVocabulary});
  // Blank wins most frames, as in speech with pauses; end of utterance is rare.
  bias[kBlank] = 3.0;
  bias[kEou] = -10.0;
  FixtureModel model;
  describeJoint(model);
  model.parameters = {
      {"w_enc", torch::randn({kEncoderWidth, kDecoderWidth}) / std::sqrt(static_cast<double>(kEncoderWidth))},
      {"w_dec", torch::randn({kDecoderWidth, kDecoderWidth}) / std::sqrt(static_cast<double>(kDecoderWidth))},
      {"b_hidden", torch::zeros({kDecoderWidth})},
      {"w_out", torch::randn({kDecoderWidth, kVocabulary}) / std::sqrt(static_cast<double>(kDecoderWidth))},
      {"b_out", bias},
  };
  // Maps 512 and 640 values to 640 each, adds them, and scores 1027 ids. The bias is added to the
  // scores before argmax, so it shifts how often blank and end of utterance win without touching
  // the weights.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    enc = inputs["encoder_step"].reshape(1, 512)
    dec = inputs["decoder_step"].reshape(1, 640)
    hidden = torch.relu(torch.mm(enc, self.w_enc) + torch.addmm(self.b_hidden, dec, self.w_dec))
    logits = torch.addmm(self.b_out, hidden, self.w_out)
    return {"token_id": torch.argmax(logits, 1).int().reshape(1, 1, 1)}
)";
  return model;
}

// Writes an object keyed by the id as text, for ids 0 to 1025. Blank has no entry, since it stands
// for no text.
std::string vocabularyJson() {
  nlohmann::json json = nlohmann::json::object();
  for (int64_t id = 0; id <= kEou + 1; ++id) json[std::to_string(id)] = vocabularyPiece(id);
  return json.dump();
}

// The folder may already exist. Just the encoder depends on the chunk size; decoder and joint work
// on single steps and are the same for each size.
void writeModelSet(const fs::path& folder, const SetOptions& options) {
  fs::create_directories(folder);
  if (options.realGeometry) {
    writeModelBundle(folder, realGeometryEncoderFixture(options.chunkSize));
    writeModelBundle(folder, realGeometryDecoderFixture());
    writeModelBundle(folder, realGeometryJointFixture());
  } else {
    writeModelBundle(folder, encoderFixture(options.chunkSize));
    writeModelBundle(folder, decoderFixture());
    writeModelBundle(folder, jointFixture());
  }
  writeText(folder / "vocab.json", vocabularyJson());
}

std::vector<FixtureSet> fixtureSets() {
  std::vector<FixtureSet> sets;
  for (const StreamingChunkSize size : StreamingChunkSize::allCases()) {
    // The callback runs after the loop has ended, so it captures the size by value. The options
    // set just the chunk size, which leaves realGeometry false.
    sets.push_back({"parakeet-eou-" + size.modelSubdirectory(),
                    "Speakable end-of-utterance set (" + size.modelSubdirectory() + "): tones name tokens",
                    [size](const fs::path& folder) { writeModelSet(folder, {size}); }});
  }
  sets.push_back({"parakeet-eou-real-geometry", "160 ms end-of-utterance geometry with real matrix products",
                  [](const fs::path& folder) { writeModelSet(folder, {StreamingChunkSize::ms160, true}); }});
  return sets;
}

}  // namespace sonmark::testing::eou
