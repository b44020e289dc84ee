/*
 * Builds TorchScript models and audio in which sample levels spell out token, duration and
 * probability. A frame of audio is cut into quarters of constant level; the preprocessor averages
 * them, the encoder scales the means back to numbers in its first three channels, and the joint
 * reads those numbers off one step. The scales and frame sizes in the C++ writers must therefore
 * agree with the numbers in the model sources. Variant builders start from a plain fixture and
 * swap source, shapes or weights, and writeModelSet() chooses among them from the version and the
 * options.
 */
#include "Support/Fixtures/ASR/ParakeetFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <span>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sonmark::testing::parakeet {

namespace fs = std::filesystem;

namespace {

// The model source averages runs of 320 samples in frames of 1280, so this has to come out as 320.
constexpr int64_t kQuarter = kSamplesPerFrame / 4;
// The decoder and joint sources write this width as a plain 640, so change both together.
constexpr int64_t kDecoderWidth = 640;

// Matches plain, case-sensitive text and goes on behind the inserted value. The upper-case
// placeholders HIDDEN and BLANK thus leave variables such as "hidden" alone. The key must not be
// empty, or the loop would not end.
std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

MLMultiArrayShapeConstraint anyLength3(int64_t first, int64_t second) {
  // The two arguments are the lower and upper bound of the middle axis, so anyLength3(4, 4) fixes
  // it at 4. The batch is fixed at 1, and the last axis starts at 1 with -1 for an open end.
  return sizeRanges({{1, 1}, {first, second}, {1, -1}});
}

// An encoder's frames as they follow its input's length: [1, hidden, frames] or [1, frames, hidden].
MLMultiArrayShapeConstraint anyFrames(int64_t hiddenSize, bool timeMajor) {
  return timeMajor ? sizeRanges({{1, 1}, {1, -1}, {hiddenSize, hiddenSize}}) : anyLength3(hiddenSize, hiddenSize);
}

// Turns the quarter means [1, 4, T] into the encoder's channels [3, T].
const char* kEncodeChannels = R"(
def channels(self, mel: Tensor) -> Tensor:
    level = mel[0, 0, :].double()
    token = torch.round(level * 16384.0) - 1.0
    token = torch.where(token < 0.0, torch.full_like(token, float(BLANK)), token)
    duration = torch.round(mel[0, 1, :].double() * 16.0)
    return torch.stack([token.float(), duration.float(), mel[0, 2, :]], 0)

def frames(self, channels: Tensor) -> Tensor:
    count = channels.size(1)
    rest = channels.new_zeros([HIDDEN - 3, count])
    return torch.cat([channels, rest], 0).unsqueeze(0)
)";

// Rounds the frame count up and fills the last frame with zeros: 2000 samples give (2000 + 1279)
// // 1280 = 2 frames and 560 zeros. Averaging in double keeps the error far below the rounding
// step used when the encoder recovers the token. The result has the shape [1, 4, frames].
const char* kQuarterMeans = R"(
def quarter_means(self, audio: Tensor) -> Tensor:
    samples = audio.double()
    n = samples.size(1)
    count = (n + 1279) // 1280
    pad = count * 1280 - n
    samples = torch.cat([samples, samples.new_zeros([1, pad])], 1)
    means = samples.reshape(count, 4, 320).mean(dim=2)
    return means.t().unsqueeze(0).float()
)";

// Puts the sizes into the source as text before it is compiled. A source that lacks one of the
// placeholders passes through unchanged in that respect.
std::string withGeometry(std::string source, int64_t hiddenSize, int64_t blankId) {
  source = replaceAll(source, "HIDDEN", std::to_string(hiddenSize));
  return replaceAll(source, "BLANK", std::to_string(blankId));
}

void writeText(const fs::path& path, const std::string& text) {
  // Binary mode keeps the bytes as given, and the check after the write also catches a file that
  // could not be opened.
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace

// Overwrites the whole frame, and lengthens the samples with zeros first if the frame lies beyond
// their end. Zeros decode as blank with duration 0, so skipped frames read as silence. The index
// must not be negative, because it is cast to an unsigned position.
void writeFrame(std::vector<float>& samples, int64_t frameIndex, const FrameSpec& frame) {
  const auto start = static_cast<std::size_t>(frameIndex * kSamplesPerFrame);
  if (samples.size() < start + kSamplesPerFrame) samples.resize(start + kSamplesPerFrame, 0.0f);
  // The id is stored plus one so that level zero is free to mean blank. With the 16384 the encoder
  // multiplies by, token 104 becomes 105 / 16384, about 0.0064, and comes back as round(105) - 1 =
  // 104. Duration 3 becomes 3 / 16 = 0.1875. Powers of two make these divisions exact in float.
  // The encoder does not read the fourth quarter.
  const float levels[4] = {frame.tokenId < 0 ? 0.0f : static_cast<float>(frame.tokenId + 1) / kTokenScale,
                           static_cast<float>(frame.durationIndex) / kDurationScale, frame.probability, 0.0f};
  for (int q = 0; q < 4; ++q) {
    for (int64_t i = 0; i < kQuarter; ++i) samples[start + static_cast<std::size_t>(q * kQuarter + i)] = levels[q];
  }
}

// Puts entry i into frame i whatever its duration says, unlike speakTokens(), which moves on by
// the duration.
std::vector<float> speakFrames(const std::vector<FrameSpec>& frames) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames.size(); ++i) writeFrame(samples, static_cast<int64_t>(i), frames[i]);
  return samples;
}

// Lays tokens out the way a decoder that jumps by durations will visit them: from frame 0,
// durations 2 and 3 put tokens into frames 0 and 2, and the next position is 5. The frames jumped
// over stay zero and thus blank.
std::vector<float> speakTokens(const std::vector<SpokenToken>& tokens, int64_t totalSamples, int64_t startFrame) {
  std::vector<float> samples(static_cast<std::size_t>(std::max<int64_t>(totalSamples, 0)), 0.0f);
  int64_t frame = startFrame;
  for (const auto& token : tokens) {
    // A duration of 0 would put the next token into the same frame and overwrite this one.
    if (token.durationIndex < 1) throw std::invalid_argument("speakTokens: durations must move at least one frame");
    writeFrame(samples, frame, {token.tokenId, token.durationIndex, token.probability});
    frame += token.durationIndex;
  }
  // Asks for one whole frame after the last jump, not just room for the last token. In the example
  // that ends at position 5, at least 6 * 1280 = 7680 samples are needed. writeFrame() may have
  // lengthened the samples by now, so the size tested is the current one. An empty token list
  // still needs the start frame to fit.
  if (static_cast<int64_t>(samples.size()) < (frame + 1) * kSamplesPerFrame) {
    throw std::invalid_argument("speakTokens: the tokens do not fit into the samples");
  }
  return samples;
}

std::string vocabularyPiece(int64_t id) {
  if (id >= 1 && id <= 26) return std::string(1, static_cast<char>('a' + id - 1));
  if (id >= 101 && id <= 126) return "\u2581" + std::string(1, static_cast<char>('a' + id - 101));
  return "\u2581tok" + std::to_string(id);
}

// The inverse of vocabularyPiece() for lower-case words: "hi yo" gives 108, 9, 125, 15. Spaces
// produce no token but mark the next letter as a word start, so several spaces in a row count as
// one.
std::vector<int64_t> tokensForText(const std::string& text) {
  std::vector<int64_t> ids;
  bool wordStart = true;
  for (char c : text) {
    if (c == ' ') {
      wordStart = true;
      continue;
    }
    if (c < 'a' || c > 'z') throw std::invalid_argument("tokensForText: only a-z and spaces");
    // The offsets 101 and 1 have to match the two letter ranges in vocabularyPiece().
    ids.push_back(wordStart ? 101 + (c - 'a') : 1 + (c - 'a'));
    wordStart = false;
  }
  return ids;
}

std::string vocabularyJson(int64_t count) {
  auto pieces = nlohmann::json::array();
  for (int64_t id = 0; id < count; ++id) pieces.push_back(id == 0 ? std::string("<unk>") : vocabularyPiece(id));
  return pieces.dump();
}

// Builds by hand what the encoder model would give for these frames, so a decoder test needs no
// audio or encoder. A negative token becomes the blank id, as in the model source.
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<FrameSpec>& frames, int64_t hiddenSize, int64_t blankId,
                                            bool timeMajor) {
  const auto count = static_cast<int64_t>(frames.size());
  auto array = MLMultiArray::make(timeMajor ? std::vector<int64_t>{1, count, hiddenSize}
                                            : std::vector<int64_t>{1, hiddenSize, count},
                                  MLMultiArrayDataType::float32);
  for (int64_t t = 0; t < count; ++t) {
    const auto& frame = frames[static_cast<std::size_t>(t)];
    const float values[3] = {static_cast<float>(frame.tokenId < 0 ? blankId : frame.tokenId),
                             static_cast<float>(frame.durationIndex), frame.probability};
    // Writes the three channels the joint reads and no others, so the hidden size must be at least
    // 3.
    for (int64_t c = 0; c < 3; ++c) {
      // storageOffset() turns the index into a position in memory, so the same loop serves both
      // axis orders.
      const int64_t index[3] = {0, timeMajor ? t : c, timeMajor ? c : t};
      static_cast<float*>(array->dataPointer())[array->storageOffset(std::span<const int64_t>(index, 3))] = values[c];
    }
  }
  return array;
}

// "mel" has one column per 1280 samples, but "mel_length" counts steps of 160, as the encoder
// divides by 8 again. For 2000 samples there are 2 columns and a length of (2000 + 159) // 160 =
// 13, from which the encoder gets (13 + 7) // 8 = 2.
FixtureModel preprocessorFixture() {
  FixtureModel model;
  model.name = "Preprocessor";
  model.source = std::string(kQuarterMeans) + R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = self.quarter_means(inputs["audio_signal"])
    length = inputs["audio_length"].long()
    mel_length = torch.div(length + 159, 160, rounding_mode="floor").int()
    return {"mel": mel, "mel_length": mel_length}
)";
  model.description.inputs = {
      arrayFeature("audio_signal", MLMultiArrayDataType::float32, {1, 240000}, sizeRanges({{1, 1}, {1, -1}})),
      arrayFeature("audio_length", MLMultiArrayDataType::int32, {1})};
  // 188 is the frame count for the default 240000 samples: 187.5 rounded up. The constraint lets
  // other lengths through as well.
  model.description.outputs = {arrayFeature("mel", MLMultiArrayDataType::float32, {1, 4, 188}, anyLength3(4, 4)),
                               arrayFeature("mel_length", MLMultiArrayDataType::int32, {1})};
  return model;
}

// Passes the decoded channels on in the first three of hiddenSize rows and fills the rest with
// zeros, which needs a hidden size of at least 3. The flag has to steer the transpose in the
// source, the default shape and the constraint alike, or the output would not fit its description.
FixtureModel encoderFixture(int64_t hiddenSize, int64_t blankId, bool timeMajor) {
  FixtureModel model;
  model.name = "Encoder";
  model.source = withGeometry(std::string(kEncodeChannels) + R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    encoder = self.frames(self.channels(inputs["mel"]))
    if TIME_MAJOR:
        encoder = encoder.transpose(1, 2).contiguous()
    length = inputs["mel_length"].long()
    encoder_length = torch.div(length + 7, 8, rounding_mode="floor").int()
    return {"encoder": encoder, "encoder_length": encoder_length}
)",
                              hiddenSize, blankId);
  model.source = replaceAll(model.source, "TIME_MAJOR", timeMajor ? "True" : "False");
  model.description.inputs = {arrayFeature("mel", MLMultiArrayDataType::float32, {1, 4, 188}, anyLength3(4, 4)),
                              arrayFeature("mel_length", MLMultiArrayDataType::int32, {1})};
  model.description.outputs = {
      arrayFeature("encoder", MLMultiArrayDataType::float32,
                   timeMajor ? std::vector<int64_t>{1, 188, hiddenSize} : std::vector<int64_t>{1, hiddenSize, 188},
                   anyFrames(hiddenSize, timeMajor)),
      arrayFeature("encoder_length", MLMultiArrayDataType::int32, {1})};
  return model;
}

// Marks the token by position rather than by value: its column holds a single 1 in row token
// modulo hiddenSize. With width 512, token 600 lands in row 88, so ids that differ by a multiple
// of the width look alike. Duration and probability are not passed on.
FixtureModel oneHotEncoderFixture(int64_t hiddenSize) {
  FixtureModel model;
  model.name = "Encoder";
  // A silent frame decodes to token -1. The clamp gives it row 0, and the factor "spoken" then
  // clears the column, so silence is all zeros instead of looking like token 0.
  model.source = replaceAll(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    level = inputs["mel"][0, 0, :].double()
    token = torch.round(level * 16384.0).long() - 1
    spoken = (token >= 0).float()
    index = torch.remainder(token.clamp(min=0), HIDDEN).int()
    rows = torch.arange(HIDDEN).unsqueeze(1).int()
    hot = (rows == index.unsqueeze(0)).float() * spoken.unsqueeze(0)
    length = inputs["mel_length"].long()
    encoder_length = torch.div(length + 7, 8, rounding_mode="floor").int()
    return {"encoder": hot.unsqueeze(0), "encoder_length": encoder_length}
)", "HIDDEN", std::to_string(hiddenSize));
  model.description.inputs = {arrayFeature("mel", MLMultiArrayDataType::float32, {1, 4, 188}, anyLength3(4, 4)),
                              arrayFeature("mel_length", MLMultiArrayDataType::int32, {1})};
  model.description.outputs = {
      arrayFeature("encoder", MLMultiArrayDataType::float32, {1, hiddenSize, 188}, anyFrames(hiddenSize, false)),
      arrayFeature("encoder_length", MLMultiArrayDataType::int32, {1})};
  return model;
}

// Pieces are numbered from 1. The first decodes "mel", those in between hand "hidden_in" on as
// "hidden_out", and the last renames it to "encoder" and adds the length. With a count of 1 the
// one piece is both first and last and has the same features as a whole encoder.
FixtureModel splitEncoderPieceFixture(int index, int count, int64_t hiddenSize, int64_t blankId) {
  FixtureModel model;
  // The hyphen is why these models are written with writeBundle() rather than directly with
  // writeModelBundle().
  model.name = "Encoder-" + std::to_string(index);
  const bool first = index == 1;
  const bool last = index == count;
  std::string body = first ? "    hidden = self.frames(self.channels(inputs[\"mel\"]))\n"
                           : "    hidden = inputs[\"hidden_in\"]\n";
  if (last) {
    body +=
        "    length = inputs[\"mel_length\"].long()\n"
        "    encoder_length = torch.div(length + 7, 8, rounding_mode=\"floor\").int()\n"
        "    return {\"encoder\": hidden, \"encoder_length\": encoder_length}\n";
  } else {
    // clone() gives the output memory of its own instead of handing the input tensor back.
    body += "    return {\"hidden_out\": hidden.clone()}\n";
  }
  model.source = withGeometry(std::string(kEncodeChannels) +
                                  "\ndef forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n" + body,
                              hiddenSize, blankId);
  const std::vector<int64_t> hiddenShape{1, hiddenSize, 188};
  if (first) {
    model.description.inputs = {arrayFeature("mel", MLMultiArrayDataType::float32, {1, 4, 188}, anyLength3(4, 4)),
                                arrayFeature("mel_length", MLMultiArrayDataType::int32, {1})};
  } else {
    // "mel_length" is declared for middle pieces too, although just the last one reads it, so a
    // caller can feed it to each piece alike.
    model.description.inputs = {
        arrayFeature("hidden_in", MLMultiArrayDataType::float32, hiddenShape, anyLength3(hiddenSize, hiddenSize)),
        arrayFeature("mel_length", MLMultiArrayDataType::int32, {1})};
  }
  if (last) {
    model.description.outputs = {
        arrayFeature("encoder", MLMultiArrayDataType::float32, hiddenShape, anyFrames(hiddenSize, false)),
        arrayFeature("encoder_length", MLMultiArrayDataType::int32, {1})};
  } else {
    model.description.outputs = {
        arrayFeature("hidden_out", MLMultiArrayDataType::float32, hiddenShape, anyFrames(hiddenSize, false))};
  }
  return model;
}

// Joins preprocessor and encoder in one model that goes straight from audio to encoder frames.
// Rounding up by 1280 in one go gives the same length as the two steps by 160 and by 8: 2000
// samples give 2 frames either way.
FixtureModel fusedPreprocessorFixture(int64_t hiddenSize, int64_t blankId) {
  FixtureModel model;
  model.name = "Preprocessor";
  model.source = withGeometry(std::string(kQuarterMeans) + kEncodeChannels + R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    encoder = self.frames(self.channels(self.quarter_means(inputs["audio_signal"])))
    length = inputs["audio_length"].long()
    encoder_length = torch.div(length + 1279, 1280, rounding_mode="floor").int()
    return {"encoder": encoder, "encoder_length": encoder_length}
)",
                              hiddenSize, blankId);
  model.description.inputs = {
      arrayFeature("audio_signal", MLMultiArrayDataType::float32, {1, 240000}, sizeRanges({{1, 1}, {1, -1}})),
      arrayFeature("audio_length", MLMultiArrayDataType::int32, {1})};
  model.description.outputs = {
      arrayFeature("encoder", MLMultiArrayDataType::float32, {1, hiddenSize, 188}, anyFrames(hiddenSize, false)),
      arrayFeature("encoder_length", MLMultiArrayDataType::int32, {1})};
  return model;
}

// The layer count affects just the state shapes, because the source adds to whole tensors and fits
// any number of layers. "h_out" rises by one per run and so counts the runs since the state was
// zero, while "c_out" and "decoder" show the token that was fed.
FixtureModel decoderFixture(int64_t layers) {
  FixtureModel model;
  model.name = "Decoder";
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    fed = inputs["targets"].float().reshape(1, 1, 1)
    h = inputs["h_in"]
    c = inputs["c_in"]
    return {"decoder": fed.expand(1, 640, 1).contiguous(), "h_out": h + 1.0, "c_out": torch.zeros_like(c) + fed}
)";
  const std::vector<int64_t> stateShape{layers, 1, kDecoderWidth};
  model.description.inputs = {arrayFeature("targets", MLMultiArrayDataType::int32, {1, 1}),
                              arrayFeature("target_length", MLMultiArrayDataType::int32, {1}),
                              arrayFeature("h_in", MLMultiArrayDataType::float32, stateShape),
                              arrayFeature("c_in", MLMultiArrayDataType::float32, stateShape)};
  model.description.outputs = {arrayFeature("decoder", MLMultiArrayDataType::float32, {1, kDecoderWidth, 1}),
                               arrayFeature("h_out", MLMultiArrayDataType::float32, stateShape),
                               arrayFeature("c_out", MLMultiArrayDataType::float32, stateShape)};
  return model;
}

// Reads token, duration and probability from channels 0, 1 and 2, in the order the encoder wrote
// them. The decoder step is declared but has no influence, so the answer depends on the frame
// alone. The conversion to int loses nothing, as these channels hold whole numbers small enough
// for float.
FixtureModel jointFixture(int64_t hiddenSize) {
  FixtureModel model;
  model.name = "JointDecision";
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    step = inputs["encoder_step"]
    token = step[0, 0, 0].reshape(1, 1, 1).int()
    duration = step[0, 1, 0].reshape(1, 1, 1).int()
    prob = step[0, 2, 0].reshape(1, 1, 1).clone()
    return {"token_id": token, "token_prob": prob, "duration": duration}
)";
  model.description.inputs = {arrayFeature("encoder_step", MLMultiArrayDataType::float32, {1, hiddenSize, 1}),
                              arrayFeature("decoder_step", MLMultiArrayDataType::float32, {1, kDecoderWidth, 1})};
  model.description.outputs = {arrayFeature("token_id", MLMultiArrayDataType::int32, {1, 1, 1}),
                               arrayFeature("token_prob", MLMultiArrayDataType::float32, {1, 1, 1}),
                               arrayFeature("duration", MLMultiArrayDataType::int32, {1, 1, 1})};
  return model;
}

// Fills "decoder" with the number of runs since the state was zero: 1 after the first run, 2 after
// the second if "h_out" was passed back. A state that gets lost or reset therefore shows in the
// output. The feature descriptions stay those of decoderFixture().
FixtureModel stateDependentDecoderFixture(int64_t layers) {
  FixtureModel model = decoderFixture(layers);
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    fed = inputs["targets"].float().reshape(1, 1, 1)
    h = inputs["h_in"]
    c = inputs["c_in"]
    runs = h[0, 0, 0] + 1.0
    return {"decoder": torch.zeros(1, 640, 1) + runs, "h_out": h + 1.0, "c_out": torch.zeros_like(c) + fed}
)";
  return model;
}

// Adds the decoder's run count to the spoken token, so the ids reveal whether the state was
// carried along: token 100 becomes 101 with a decoder run once and 102 with one run twice. Blank
// passes unchanged, or silence would turn into tokens.
FixtureModel stateDependentJointFixture(int64_t hiddenSize, int64_t blankId) {
  FixtureModel model = jointFixture(hiddenSize);
  // The text BLANK.0 becomes a float literal such as 1024.0. Comparing for equality works because
  // the encoder writes that same whole number for silence.
  model.source = withGeometry(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    step = inputs["encoder_step"]
    spoken = step[0, 0, 0:1]
    shifted = torch.where(spoken == BLANK.0, spoken, spoken + inputs["decoder_step"][0, 0, 0:1])
    token = shifted.reshape(1, 1, 1).int()
    duration = step[0, 1, 0].reshape(1, 1, 1).int()
    prob = step[0, 2, 0].reshape(1, 1, 1).clone()
    return {"token_id": token, "token_prob": prob, "duration": duration}
)",
                              hiddenSize, blankId);
  return model;
}

FixtureModel realGeometryDecoderFixture() {
  // A fixed seed and a fixed order of the draws below make the weights the same on each call. The
  // seed applies to torch's global generator.
  torch::manual_seed(640);
  const double scale = 1.0 / std::sqrt(static_cast<double>(kDecoderWidth));
  // Two layers, to match the two LSTM cells written out in the source below.
  FixtureModel model = decoderFixture(2);
  model.parameters = {
      {"embedding", torch::randn({8193, kDecoderWidth}) * 0.5},
      {"w_ih0", torch::randn({4 * kDecoderWidth, kDecoderWidth}) * scale},
      {"w_hh0", torch::randn({4 * kDecoderWidth, kDecoderWidth}) * scale},
      {"b0", torch::zeros({4 * kDecoderWidth})},
      {"w_ih1", torch::randn({4 * kDecoderWidth, kDecoderWidth}) * scale},
      {"w_hh1", torch::randn({4 * kDecoderWidth, kDecoderWidth}) * scale},
      {"b1", torch::zeros({4 * kDecoderWidth})},
  };
  // The first cell's hidden state is the input of the second, and the second's hidden state is the
  // decoder output. Each cell gets its own slice of the states, and stack() joins them again to
  // [2, 1, 640] for the next run.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    targets = inputs["targets"].long().reshape(1)
    h = inputs["h_in"]
    c = inputs["c_in"]
    x = torch.embedding(self.embedding, targets)
    h0, c0 = torch.lstm_cell(x, [h[0], c[0]], self.w_ih0, self.w_hh0, self.b0, self.b0)
    h1, c1 = torch.lstm_cell(h0, [h[1], c[1]], self.w_ih1, self.w_hh1, self.b1, self.b1)
    return {"decoder": h1.unsqueeze(2), "h_out": torch.stack([h0, h1], 0), "c_out": torch.stack([c0, c1], 0)}
)";
  return model;
}

FixtureModel realGeometryJointFixture() {
  torch::manual_seed(1024);
  constexpr int64_t hidden = 1024;
  // One score vector holds both answers: entries 0 to 8192 are tokens including blank, and the
  // last five are durations.
  constexpr int64_t outputs = 8193 + 5;
  auto bias = torch::zeros({outputs});
  // Blank wins most frames, as in speech with pauses between tokens.
  bias[8192] = 3.0;
  FixtureModel model = jointFixture(hidden);
  model.parameters = {
      {"w_enc", torch::randn({hidden, kDecoderWidth}) / std::sqrt(static_cast<double>(hidden))},
      {"b_enc", torch::zeros({kDecoderWidth})},
      {"w_dec", torch::randn({kDecoderWidth, kDecoderWidth}) / std::sqrt(static_cast<double>(kDecoderWidth))},
      {"b_dec", torch::zeros({kDecoderWidth})},
      {"w_out", torch::randn({kDecoderWidth, outputs}) / std::sqrt(static_cast<double>(kDecoderWidth))},
      {"b_out", bias},
  };
  // The scores are split at 8193 before softmax, so the token probability does not depend on the
  // durations. The duration is the position within its own five entries, 0 to 4. The bias of 3 for
  // blank multiplies its weight in the softmax by about 20.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    enc = inputs["encoder_step"].reshape(1, 1024)
    dec = inputs["decoder_step"].reshape(1, 640)
    hidden = torch.relu(torch.addmm(self.b_enc, enc, self.w_enc) + torch.addmm(self.b_dec, dec, self.w_dec))
    logits = torch.addmm(self.b_out, hidden, self.w_out)
    probs = torch.softmax(logits[:, :8193], 1)
    best = torch.max(probs, 1)
    duration = torch.argmax(logits[:, 8193:], 1)
    return {"token_id": best[1].int().reshape(1, 1, 1), "token_prob": best[0].reshape(1, 1, 1),
            "duration": duration.int().reshape(1, 1, 1)}
)";
  return model;
}

// The layers share one set of weights, so a higher count adds work but no parameters. The source
// writes the width as 1024, which kEncoderStackWidth has to match.
FixtureModel encoderStackFixture(int layers) {
  torch::manual_seed(24);
  constexpr int64_t width = kEncoderStackWidth;
  constexpr int64_t inner = 4 * width;
  const double scale = 1.0 / std::sqrt(static_cast<double>(width));
  FixtureModel model;
  model.name = "EncoderStack";
  model.parameters = {
      {"w_up", torch::randn({inner, width}) * scale},
      {"b_up", torch::zeros({inner})},
      {"w_down", torch::randn({width, inner}) * (0.5 / std::sqrt(static_cast<double>(inner)))},
      {"b_down", torch::zeros({width})},
      {"w_qkv", torch::randn({3 * width, width}) * scale},
      {"w_out", torch::randn({width, width}) * scale},
      {"layers", torch::tensor({static_cast<int64_t>(layers)})},
  };
  // Each layer is a half-weighted feed-forward step, single-head attention and another
  // half-weighted feed-forward step, each added to its input. One product yields queries, keys and
  // values, split along the last axis. The factor 0.03125 is 1 / sqrt(1024), which keeps the
  // scores from growing with the width. A change to these products needs the same change in
  // encoderStackFlops().
  model.source = R"(
def feed_forward(self, x: Tensor) -> Tensor:
    return torch.linear(torch.relu(torch.linear(x, self.w_up, self.b_up)), self.w_down, self.b_down)

def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["features"]
    for _ in range(int(self.layers[0])):
        x = x + 0.5 * self.feed_forward(torch.layer_norm(x, [1024]))
        qkv = torch.linear(torch.layer_norm(x, [1024]), self.w_qkv)
        q, k, v = qkv.chunk(3, 2)
        scores = torch.softmax(torch.matmul(q, k.transpose(1, 2)) * 0.03125, 2)
        x = x + torch.linear(torch.matmul(scores, v), self.w_out)
        x = x + 0.5 * self.feed_forward(torch.layer_norm(x, [1024]))
    return {"encoded": x}
)";
  const std::vector<int64_t> shape{1, kEncoderStackFrames, width};
  model.description.inputs = {arrayFeature("features", MLMultiArrayDataType::float32, shape)};
  model.description.outputs = {arrayFeature("encoded", MLMultiArrayDataType::float32, shape)};
  return model;
}

// Counts a multiplication and an addition as two operations and leaves out norms, activations and
// softmax. With t frames and width d, each feed-forward step costs 16 t d d. Attention costs 6 t d
// d for queries, keys and values, 4 t t d for the two products over time and 2 t d d for the
// output. One layer thus comes to 40 t d d + 4 t t d.
double encoderStackFlops(int layers) {
  const double t = kEncoderStackFrames;
  const double d = kEncoderStackWidth;
  const double feedForward = 2 * (2 * t * d * 4 * d);
  const double attention = 2 * t * d * 3 * d + 2 * (2 * t * t * d) + 2 * t * d * d;
  return layers * (2 * feedForward + attention);
}

// Writes a model whose name holds characters other than letters, digits and underscores.
// "Encoder-1" is written under the name "Encoder_1", and its folder is then renamed to
// "Encoder-1.mlmodelc". The model is taken by value, so the caller's copy keeps its name.
fs::path writeBundle(const fs::path& folder, FixtureModel model) {
  const std::string name = model.name;
  std::string identifier = name;
  for (char& ch : identifier) {
    // The cast is needed because isalnum() is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  if (identifier == name) return writeModelBundle(folder, model);
  model.name = identifier;
  const fs::path written = writeModelBundle(folder, model);
  const fs::path target = folder / (name + ".mlmodelc");
  // A folder from an earlier run has to go first, since a rename onto a directory that is not
  // empty fails.
  fs::remove_all(target);
  fs::rename(written, target);
  return target;
}

namespace {

// The source must contain this head line exactly as written, because the position found is used
// without a check. The inserted lines need the four-space indent of the body and a line end of
// their own.
void insertAfterForward(FixtureModel& model, const std::string& lines) {
  const std::string head = "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n";
  model.source.insert(model.source.find(head) + head.size(), lines);
}

}  // namespace

// Adds real matrix work without changing the result. The sum is multiplied by zero and added to
// "mel", so the output depends on the work but keeps its values. tanh() keeps the sum finite,
// which matters because infinity times zero would be NaN.
FixtureModel computingPreprocessorFixture() {
  torch::manual_seed(7);
  auto model = preprocessorFixture();
  model.parameters = {{"w1", torch::randn({128, 1536}) * 0.05}, {"w2", torch::randn({1536, 128}) * 0.05}};
  // The samples are cut to a multiple of 128 to form rows for the first matrix: 1000 samples give
  // 896, or 7 rows.
  insertAfterForward(model,
                     "    sig = inputs[\"audio_signal\"]\n"
                     "    usable = sig.size(1) // 128 * 128\n"
                     "    h = torch.relu(torch.mm(sig[:, :usable].reshape(-1, 128), self.w1))\n"
                     "    h = torch.tanh(torch.mm(h, self.w2))\n"
                     "    burn = h.sum() * 0.0\n");
  // The search text must match the return line of preprocessorFixture() exactly; if it did not,
  // the extra work would reach no output.
  model.source = replaceAll(model.source, "{\"mel\": mel,", "{\"mel\": mel + burn,");
  return model;
}

// Works like computingPreprocessorFixture(): each mel column is widened from 4 values to the
// hidden size and multiplied six more times by one square matrix. The sum, times zero, is added to
// "encoder".
FixtureModel computingEncoderFixture(int64_t hiddenSize, int64_t blankId) {
  torch::manual_seed(8);
  auto model = encoderFixture(hiddenSize, blankId);
  model.parameters = {{"e0", torch::randn({4, hiddenSize}) * 0.1},
                      {"e1", torch::randn({hiddenSize, hiddenSize}) * 0.03}};
  insertAfterForward(model,
                     "    m = inputs[\"mel\"][0].t()\n"
                     "    h = torch.tanh(torch.mm(m, self.e0))\n"
                     "    for _ in range(6):\n"
                     "        h = torch.tanh(torch.mm(h, self.e1))\n"
                     "    burn = h.sum() * 0.0\n");
  // This depends on the wording of the return line in encoderFixture().
  model.source = replaceAll(model.source, "{\"encoder\": encoder,", "{\"encoder\": encoder + burn,");
  return model;
}

// The options have an order of precedence. A version with a fused encoder ignores both computing
// and encoderForm, and computing in turn ignores encoderForm. For decoder and joint, realGeometry
// goes before stateDependent.
void writeModelSet(const fs::path& folder, const SetOptions& options) {
  const AsrModelVersion version = options.version;
  const int64_t hidden = version.encoderHiddenSize();
  const int64_t blank = version.blankId();
  fs::create_directories(folder);
  if (version.hasFusedEncoder()) {
    writeModelBundle(folder, fusedPreprocessorFixture(hidden, blank));
  } else if (options.computing) {
    writeModelBundle(folder, computingPreprocessorFixture());
    writeModelBundle(folder, computingEncoderFixture(hidden, blank));
  } else {
    writeModelBundle(folder, preprocessorFixture());
    switch (options.encoderForm) {
      case EncoderForm::whole: writeModelBundle(folder, encoderFixture(hidden, blank, false)); break;
      case EncoderForm::timeMajor: writeModelBundle(folder, encoderFixture(hidden, blank, true)); break;
      case EncoderForm::split:
        // The pieces count from 1, as splitEncoderPieceFixture() takes index 1 for the first and
        // index pieceCount for the last.
        for (int i = 1; i <= options.pieceCount; ++i) {
          writeBundle(folder, splitEncoderPieceFixture(i, options.pieceCount, hidden, blank));
        }
        break;
    }
  }
  // These two fixtures have fixed sizes and take nothing from the version, so it needs an encoder
  // width of 1024, blank id 8192 and two decoder layers to fit the rest of the set.
  if (options.realGeometry) {
    writeModelBundle(folder, realGeometryDecoderFixture());
    writeModelBundle(folder, realGeometryJointFixture());
  } else if (options.stateDependent) {
    writeModelBundle(folder, stateDependentDecoderFixture(version.decoderLayers()));
    writeModelBundle(folder, stateDependentJointFixture(hidden, blank));
  } else {
    writeModelBundle(folder, decoderFixture(version.decoderLayers()));
    writeModelBundle(folder, jointFixture(hidden));
  }
  // The blank id serves as the count, so the file covers ids 0 to blank - 1.
  writeText(folder / std::string(ParakeetModelFiles::vocabularyFile), vocabularyJson(blank));
}

std::vector<FixtureSet> fixtureSets() {
  // The returned set keeps its own copy of the options, because its callback runs after this
  // function has returned.
  const auto set = [](std::string name, std::string summary, SetOptions options) {
    return FixtureSet{std::move(name), std::move(summary),
                      [options](const fs::path& folder) { writeModelSet(folder, options); }};
  };
  using V = AsrModelVersion;
  // The options are filled by position: version, encoder form, piece count, real geometry,
  // computing. The 2 in the last two sets is just there to reach the flags behind it, as a whole
  // encoder does not use the piece count.
  return {
      set("parakeet-tdt-0.6b-v2-coreml", "Speakable Parakeet v2 set (blank 1024)", {V::v2}),
      set("parakeet-tdt-0.6b-v3-coreml", "Speakable Parakeet v3 set (blank 8192)", {V::v3}),
      set("parakeet-tdt-ctc-110m", "Speakable fused 110m set (width 512, one decoder layer)", {V::tdtCtc110m}),
      set("tarn-parakeet-pro-coreml", "Speakable tarnParakeetPro set with a whole encoder", {V::tarnParakeetPro}),
      set("tarn-parakeet-pro-split2", "tarnParakeetPro with the encoder in 2 pieces",
          {V::tarnParakeetPro, EncoderForm::split, 2}),
      set("tarn-parakeet-pro-split16", "tarnParakeetPro with the encoder in 16 pieces",
          {V::tarnParakeetPro, EncoderForm::split, 16}),
      set("tarn-parakeet-pro-time-major", "tarnParakeetPro whose encoder writes [1, T, H]",
          {V::tarnParakeetPro, EncoderForm::timeMajor}),
      set("parakeet-real-geometry", "v3 geometry with real LSTM and joint matrix products, for benchmarks",
          {V::v3, EncoderForm::whole, 2, true}),
      set("parakeet-computing-real-geometry",
          "v3 with matrix work in every model: computing preprocessor and encoder, real-geometry decoder and "
          "joint, for benchmarks",
          {V::v3, EncoderForm::whole, 2, true, true}),
  };
}

}  // namespace sonmark::testing::parakeet
