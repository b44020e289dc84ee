#include "Support/Fixtures/TTS/G2PFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace sonmark::testing::g2p {

namespace {

MLMultiArrayShapeConstraint rowOfAnyLength() { return sizeRanges({{1, 1}, {1, -1}}); }
MLMultiArrayShapeConstraint squareOfAnySize() { return sizeRanges({{1, 1}, {1, -1}, {1, -1}}); }
// Logits for each position decoded so far.
MLMultiArrayShapeConstraint logitsOfAnyLength(int64_t vocabulary) {
  return sizeRanges({{1, 1}, {1, -1}, {vocabulary, vocabulary}});
}

std::string withSize(std::string source, std::int64_t size) {
  const std::string key = "VOCAB";
  for (std::size_t at = source.find(key); at != std::string::npos; at = source.find(key, at)) {
    source.replace(at, key.size(), std::to_string(size));
  }
  return source;
}

// The decoders' reads stay in range on both sides of a branch on the inputs, which a traced
// program computes both of.
FixtureModel englishDecoder(const std::string& body) {
  FixtureModel model;
  model.name = "G2PDecoder";
  model.source = withSize(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = inputs["decoder_input_ids"]
    hidden = inputs["encoder_hidden_states"]
    n = ids.size(1)
    L = hidden.size(1)
    logits = torch.zeros([1, n, VOCAB])
)" + body + R"(
    logits[0, n - 1, nxt] = 1.0
    return {"logits": logits}
)",
                          kEnglishVocabularySize);
  model.description.inputs = {
      arrayFeature("decoder_input_ids", MLMultiArrayDataType::int32, {1, 1}, rowOfAnyLength()),
      arrayFeature("encoder_hidden_states", MLMultiArrayDataType::float32, {1, 3}, rowOfAnyLength()),
      arrayFeature("position_ids", MLMultiArrayDataType::int32, {1, 1}, rowOfAnyLength()),
      arrayFeature("causal_mask", MLMultiArrayDataType::float32, {1, 1, 1}, squareOfAnySize())};
  model.description.outputs = {arrayFeature("logits", MLMultiArrayDataType::float32, {1, 1, kEnglishVocabularySize},
                                            logitsOfAnyLength(kEnglishVocabularySize))};
  return model;
}

FixtureModel multilingualDecoder(const std::string& body) {
  FixtureModel model;
  model.name = "MultilingualG2PDecoder";
  model.source = withSize(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = inputs["decoder_input_ids"]
    hidden = inputs["encoder_hidden_states"]
    assert torch.equal(inputs["encoder_attention_mask"], torch.ones_like(inputs["encoder_attention_mask"]))
    n = ids.size(1)
    L = hidden.size(1)
    logits = torch.zeros([1, n, VOCAB])
)" + body + R"(
    logits[0, n - 1, nxt] = 1.0
    return {"logits": logits}
)",
                          kMultilingualVocabularySize);
  model.description.inputs = {
      arrayFeature("decoder_input_ids", MLMultiArrayDataType::int32, {1, 1}, rowOfAnyLength()),
      arrayFeature("encoder_hidden_states", MLMultiArrayDataType::float32, {1, 3}, rowOfAnyLength()),
      arrayFeature("encoder_attention_mask", MLMultiArrayDataType::int32, {1, 3}, rowOfAnyLength())};
  model.description.outputs = {
      arrayFeature("logits", MLMultiArrayDataType::float32, {1, 1, kMultilingualVocabularySize},
                   logitsOfAnyLength(kMultilingualVocabularySize))};
  return model;
}

const char* kSequenceBody = R"(
    nxt = int(self.sequence[min(n - 1, self.sequence.size(0) - 1)].item())
)";

FixtureModel withSequence(FixtureModel model, const std::vector<std::int32_t>& sequence) {
  model.parameters = {{"sequence", torch::tensor(std::vector<std::int64_t>(sequence.begin(), sequence.end()), torch::kInt64)}};
  return model;
}

// The same decoder answering "logits" without its batch dimension.
FixtureModel withRank2Logits(FixtureModel model) {
  const std::string full = "return {\"logits\": logits}";
  model.source.replace(model.source.find(full), full.size(), "return {\"logits\": logits[0]}");
  return model;
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

std::string englishVocabulary() {
  nlohmann::json graphemes = nlohmann::json::object();
  nlohmann::json phonemes = nlohmann::json::object();
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    const int id = 4 + (letter - 'a');
    graphemes[std::string(1, letter)] = id;
    phonemes[std::to_string(id)] = std::string(1, letter);
  }
  phonemes[std::to_string(4 + ('c' - 'a'))] = "k";
  phonemes[std::to_string(4 + ('a' - 'a'))] = "\u00E6";
  graphemes["z"] = 0;
  graphemes["y"] = 1;
  graphemes["q"] = 99;
  graphemes["ch"] = 50;
  phonemes["50"] = "CH";
  phonemes["x7"] = "X";
  for (int k = 0; k < 60; ++k) phonemes[std::to_string(100 + k)] = std::string(1, '#').append(std::to_string(k));
  return nlohmann::json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes}}.dump();
}

FixtureModel englishEncoder() {
  FixtureModel model;
  model.name = "G2PEncoder";
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"encoder_hidden_states": inputs["input_ids"].float()}
)";
  model.description.inputs = {arrayFeature("input_ids", MLMultiArrayDataType::int32, {1, 3}, rowOfAnyLength())};
  model.description.outputs = {
      arrayFeature("encoder_hidden_states", MLMultiArrayDataType::float32, {1, 3}, rowOfAnyLength())};
  return model;
}

FixtureModel englishSpellDecoder() {
  return englishDecoder(R"(
    expected_positions = torch.arange(2, n + 2).int().unsqueeze(0)
    assert torch.equal(inputs["position_ids"], expected_positions), "position_ids"
    expected_mask = torch.triu(torch.full([n, n], -10000.0), 1).unsqueeze(0)
    assert torch.equal(inputs["causal_mask"], expected_mask), "causal_mask"
    nxt = 2
    if n < L:
        nxt = int(hidden[0, min(n, L - 1)].item())
)");
}

FixtureModel englishEchoDecoder() {
  return englishDecoder(R"(
    nxt = 2
    if n <= L:
        nxt = int(hidden[0, min(n, L) - 1].item()) + 100
)");
}

FixtureModel englishSequenceDecoder(const std::vector<std::int32_t>& sequence) {
  return withSequence(englishDecoder(kSequenceBody), sequence);
}

FixtureModel englishRank2Decoder() { return withRank2Logits(englishDecoder("    nxt = 2\n")); }

FixtureModel multilingualEncoder() {
  FixtureModel model;
  model.name = "MultilingualG2PEncoder";
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    assert torch.equal(inputs["attention_mask"], torch.ones_like(inputs["attention_mask"]))
    return {"last_hidden_state": inputs["input_ids"].float()}
)";
  model.description.inputs = {arrayFeature("input_ids", MLMultiArrayDataType::int32, {1, 3}, rowOfAnyLength()),
                              arrayFeature("attention_mask", MLMultiArrayDataType::int32, {1, 3}, rowOfAnyLength())};
  model.description.outputs = {
      arrayFeature("last_hidden_state", MLMultiArrayDataType::float32, {1, 3}, rowOfAnyLength())};
  return model;
}

FixtureModel multilingualEchoDecoder() {
  // The prompt ends in ">: ", ids 65, 61, 35; the word's bytes follow.
  return multilingualDecoder(R"(
    codes = hidden[0].int()
    # Two ids past the end that match nothing, so every position has its two followers.
    padded = torch.cat([codes, torch.full([2], -1).int()])
    marks = (padded[0:L] == 65) & (padded[1:L + 1] == 61) & (padded[2:L + 2] == 35)
    start = int(torch.where(marks, torch.arange(L) + 3, torch.full([L], L)).min().item())
    at = start + n - 1
    nxt = 1
    if at < L:
        nxt = int(codes[min(at, L - 1)].item())
)");
}

FixtureModel multilingualPromptEchoDecoder() {
  return multilingualDecoder(R"(
    nxt = 1
    if n <= L:
        nxt = int(hidden[0, min(n, L) - 1].item())
)");
}

FixtureModel multilingualSequenceDecoder(const std::vector<std::int32_t>& sequence) {
  return withSequence(multilingualDecoder(kSequenceBody), sequence);
}

FixtureModel multilingualRank2Decoder() { return withRank2Logits(multilingualDecoder("    nxt = 1\n")); }

void writeEnglish(const std::filesystem::path& folder, const FixtureModel& decoder, const std::string& vocabulary) {
  std::filesystem::create_directories(folder);
  if (!vocabulary.empty()) writeText(folder / "g2p_vocab.json", vocabulary);
  writeModelBundle(folder, englishEncoder());
  writeModelBundle(folder, decoder);
}

void writeMultilingual(const std::filesystem::path& folder, const FixtureModel& decoder) {
  std::filesystem::create_directories(folder);
  writeModelBundle(folder, multilingualEncoder());
  writeModelBundle(folder, decoder);
}

std::vector<FixtureSet> fixtureSets() {
  return {{"g2p",
           "English (G2PEncoder, G2PDecoder spelling the word, g2p_vocab.json) and multilingual "
           "(MultilingualG2PEncoder, MultilingualG2PDecoder echoing the word's bytes) grapheme-to-phoneme models",
           [](const std::filesystem::path& folder) {
             writeEnglish(folder);
             writeMultilingual(folder);
           }}};
}

}  // namespace sonmark::testing::g2p
