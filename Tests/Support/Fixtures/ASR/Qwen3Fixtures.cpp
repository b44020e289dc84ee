/*
 * Writes a small speech-recognition model folder whose transcript depends on how loud the audio
 * is. The encoder reduces a window to one mean level, the decoder sorts the prompt by those levels
 * on its first call and then reads out a fixed script, and the embeddings file gives text tokens
 * their levels. The three agree on one scale: text at -2.0, thresholds at -1.9 and -1.0, fed
 * tokens at a level made from their id. A wrong mask, position or embedding makes the decoder
 * answer id 0, so a caller's wiring error shows up as "!" in the text.
 */
#include "Support/Fixtures/ASR/Qwen3Fixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <set>
#include <stdexcept>

#include "Sonmark/ASR/Qwen3/Qwen3AsrConfig.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrModels.h"
#include "Sonmark/Platform/Float16.h"

namespace sonmark::testing::qwen3 {

namespace fs = std::filesystem;
namespace config = Qwen3AsrConfig;

namespace {

// Shape limits for an input with a variable row count: the leading sizes and the width are fixed,
// and only the second-to-last dimension may range from 1 to the cache length.
MLMultiArrayShapeConstraint rows(int64_t width, std::vector<int64_t> leading = {1}) {
  std::vector<MLMultiArrayShapeConstraint::SizeRange> ranges;
  for (const int64_t size : leading) ranges.push_back({size, size});
  ranges.push_back({1, config::maxCacheSeqLen});
  ranges.push_back({width, width});
  return sizeRanges(std::move(ranges));
}

at::Tensor script(const std::vector<int64_t>& ids) { return torch::tensor(ids, torch::kLong); }

}  // namespace

// Averages over frames with a non-zero bin, so padding does not pull the level towards 0. With 40
// such frames at -1.5 in all 128 bins, the sum -7680 over 40 * 128 gives -1.5 again. The clamp to
// 1 keeps an all-zero window from dividing by zero; its level is 0.
FixtureModel audioEncoderFixture() {
  FixtureModel model;
  model.name = Qwen3AsrModels::audioEncoderName;
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["mel_input"]
    active = (mel != 0.0).any(dim=1).float()
    count = torch.clamp(active.sum(), min=1.0)
    level = mel.sum() / (count * 128.0)
    return {"audio_features": torch.zeros([1, 13, 1024]) + level}
)";
  model.description.inputs = {arrayFeature("mel_input", MLMultiArrayDataType::float32, {1, 128, 100})};
  model.description.outputs = {arrayFeature("audio_features", MLMultiArrayDataType::float32, {1, 13, 1024})};
  return model;
}

// The "calls" state picks the pass, so each transcription must start from zeroed states. Call 0
// stores the audio class and prompt length, and later calls return both unchanged. After a 20-row
// prompt, call 1 expects position 20 (20 + 1 - 1), a mask with 21 keys, and the embedding of
// script entry 0. Only channel 0 of the rows and cosines is checked, to within 1e-3, which still
// tells 0.704 (id 151704) from 0.707 (id 9707).
FixtureModel decoderFixture() {
  FixtureModel model;
  model.name = Qwen3AsrModels::decoderStatefulName;
  // One row per kind of audio (none, quiet, loud), each padded with its last token to a common
  // length: reading past a script's end gives its last token.
  const auto end = config::imEndTokenId;
  // The row index is the audio class the first call computes, so the order must stay none, quiet,
  // loud. Stacking needs rows of equal length; a longer script means padding the others too.
  model.parameters = {{"scripts", torch::stack({script({end, end, end, end}),
                                               script({config::asrTextTokenId, kQuietId, end, end}),
                                               script({config::asrTextTokenId, kHelloId, kWorldId, end})})}};
  // Both passes are computed and the step picks one, in tensor operations, which a trace keeps.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    hidden = inputs["hidden_states"]
    cos = inputs["position_cos"]
    mask = inputs["attention_mask"]
    calls = inputs["calls"]
    step = calls.long()
    first = step == 0
    rows = torch.ones_like(hidden[0, :, 0]).sum().reshape(1)
    queries = torch.ones_like(mask[0, 0, :, 0]).sum().reshape(1)
    keys = torch.ones_like(mask[0, 0, 0, :]).sum().reshape(1)
    # The prompt's pass: its length, the kind of audio (0 none, 1 quiet, 2 loud) from the
    # embeddings' levels, a causal mask and the last position's angle.
    level = hidden[0, :, 0]
    heard = ((level > -1.9).float().max() + (level > -1.0).float().max()).reshape(1).int()
    audio = torch.where(first, heard, inputs["audio"])
    length = torch.where(first, rows.int(), inputs["length"])
    above = torch.arange(mask.size(3)).unsqueeze(0) > torch.arange(mask.size(2)).unsqueeze(1)
    causal = torch.where(above, torch.full_like(mask[0, 0], -1e9), torch.zeros_like(mask[0, 0]))
    prompt_cos = cos[0, :, 0].index_select(0, (rows - 1.0).int())
    prompt_plumbed = (queries == rows) & (keys == rows) & ((mask[0, 0] == causal).float().min() > 0.5)
    prompt_plumbed = prompt_plumbed & ((prompt_cos - torch.cos((rows - 1.0).double()).float()).abs() < 1e-3)
    # A later pass: one row, a mask over every earlier position, the fed token's embedding.
    script = self.scripts.index_select(0, audio).reshape(-1)
    last = self.scripts.size(1) - 1
    token = script.index_select(0, torch.clamp(step, max=last).int())
    position = length.long() + step - 1
    previous = script.index_select(0, torch.clamp(step - 1, min=0, max=last).int())
    later_plumbed = (rows == 1.0) & (keys == (position + 1).float()) & ((mask == 0.0).float().min() > 0.5)
    later_plumbed = later_plumbed & ((hidden[0, 0, 0] - torch.remainder(previous, 1000).float() / 1000.0).abs() < 1e-3)
    later_plumbed = later_plumbed & ((cos[0, 0, 0] - torch.cos(position.double()).float()).abs() < 1e-3)
    token = torch.where(torch.where(first, prompt_plumbed, later_plumbed), token, torch.zeros_like(token))
    logits = (torch.arange(151936) == token).float().reshape(1, 1, 151936)
    return {"logits": logits, "calls": calls + 1, "audio": audio, "length": length}
)";
  // The default shapes describe a one-row call; the ranges also admit a whole prompt. Query and
  // key counts vary separately because a later call has one query but a key for every position so
  // far.
  model.description.inputs = {
      arrayFeature("hidden_states", MLMultiArrayDataType::float32, {1, 1, 1024}, rows(1024)),
      arrayFeature("position_cos", MLMultiArrayDataType::float32, {1, 1, 128}, rows(128)),
      arrayFeature("position_sin", MLMultiArrayDataType::float32, {1, 1, 128}, rows(128)),
      arrayFeature("attention_mask", MLMultiArrayDataType::float32, {1, 1, 1, 1},
                   sizeRanges({{1, 1}, {1, 1}, {1, config::maxCacheSeqLen}, {1, config::maxCacheSeqLen}}))};
  model.description.outputs = {arrayFeature("logits", MLMultiArrayDataType::float32, {1, 1, config::vocabSize})};
  model.description.states = {stateFeature("calls", MLMultiArrayDataType::int32, {1}),
                              stateFeature("audio", MLMultiArrayDataType::int32, {1}),
                              stateFeature("length", MLMultiArrayDataType::int32, {1})};
  return model;
}

float embeddingLevel(int64_t id) { return static_cast<float>(id % 1000) / 1000.0f; }

void writeEmbeddings(const fs::path& file) {
  // Every id a prompt can contain needs a row here. An id without one reads as 0.0 from the file's
  // unwritten part, which is above -1.0, and the decoder would take the prompt for loud audio.
  std::set<int64_t> prompt = {config::imStartTokenId,    config::systemTokenId,   config::newlineTokenId,
                              config::imEndTokenId,      config::userTokenId,     config::audioStartTokenId,
                              config::audioEndTokenId,   config::assistantTokenId, config::audioTokenId};
  for (const auto language : config::Language::allCases()) {
    for (const int32_t id : config::taskTokens(language)) prompt.insert(id);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Emits the low byte first, whatever the byte order of the host.
  const auto writeU32 = [&](uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.write(bytes, 4);
  };
  writeU32(static_cast<uint32_t>(config::vocabSize));
  writeU32(static_cast<uint32_t>(config::hiddenSize));
  const auto writeRow = [&](int64_t id, float value) {
    const uint16_t half = floatToHalfBits(value);
    std::vector<char> row(static_cast<std::size_t>(2 * config::hiddenSize));
    for (std::size_t i = 0; i < row.size(); i += 2) {
      row[i] = static_cast<char>(half & 0xFF);
      row[i + 1] = static_cast<char>(half >> 8);
    }
    // Rows sit at their id's offset after the 8-byte header, so they can be written in any order.
    // At width 1024, id 1879 starts at 8 + 2048 * 1879 = 3848200.
    out.seekp(static_cast<std::streamoff>(8 + 2 * id * config::hiddenSize));
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  };
  for (const int64_t id : prompt) writeRow(id, -2.0f);
  // Runs after the prompt rows, so an id in both groups keeps its embedding level. The end token
  // is not listed and stays at -2.0 instead of 0.645, so a call that feeds it back gets id 0.
  for (const int64_t id : {config::asrTextTokenId, kHelloId, kWorldId, kQuietId, kMismatchId}) {
    writeRow(id, embeddingLevel(id));
  }
  // Closing flushes the buffered rows, so the check also catches a late write failure, and the
  // resize then acts on the finished file.
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + file.string());
  // Extends the file to full size without writing the remaining rows, which read as zeros.
  fs::resize_file(file, Qwen3AsrModels::EmbeddingWeights::expectedFileSize);
}

std::string vocabularyJson() {
  // "Ġ" (U+0120) stands for the space byte.
  return R"({"!": 0, "Hello": 9707, "\u0120world": 1879, "\u0120quiet": 17163, "\u0120the": 279, "\u010a": 198})";
}

void writeModelFolder(const fs::path& folder, bool packages) {
  fs::create_directories(folder);
  for (const auto& model : {audioEncoderFixture(), decoderFixture()}) {
    if (packages) {
      writeModelPackage(folder, model);
    } else {
      writeModelBundle(folder, model);
    }
  }
  writeEmbeddings(folder / Qwen3AsrModels::embeddingsFile);
  std::ofstream(folder / Qwen3AsrModels::vocabularyFile) << vocabularyJson();
}

// The sample count is truncated: 0.5 s gives 8000 samples at 16 kHz.
std::vector<float> tone(double seconds) {
  const auto count = static_cast<std::size_t>(seconds * 16000.0);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000.0), 0.0f); }

std::vector<FixtureSet> fixtureSets() {
  return {
      {"qwen3", "Speakable Qwen3-ASR folder: a tone reads \"Hello world\", silence \"quiet\"",
       [](const fs::path& folder) { writeModelFolder(folder); }},
  };
}

}  // namespace sonmark::testing::qwen3
