/*
 * Builds tiny grapheme-to-phoneme encoders and decoders as TorchScript text, and writes them as
 * bundles with the English vocabulary. The encoders hand the input ids on as floats, so a decoder
 * can read the word back from its hidden states. Two decoder builders supply the shared opening
 * lines, the one-hot logits and the description; the body put in between picks the next id from n,
 * the number of ids decoded so far.
 */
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

// Runs after the body is joined in, so a body may use VOCAB too. The digits put in cannot contain
// the key, so searching again from the same position ends: for 160, arange(VOCAB) becomes
// arange(160).
std::string withSize(std::string source, std::int64_t size) {
  const std::string key = "VOCAB";
  for (std::size_t at = source.find(key); at != std::string::npos; at = source.find(key, at)) {
    source.replace(at, key.size(), std::to_string(size));
  }
  return source;
}

// The decoders compute on tensors alone, so that a trace keeps them: a read at a position is a
// sum under a one-hot selection (empty past the end, where the fallback id applies), and a check
// of an input turns the answer into -1, which matches no logit.
FixtureModel englishDecoder(const std::string& body) {
  // The body must set nxt, and its lines need the four-space indent of the function. With n = 3
  // and nxt = 14, logits[0, 2, 14] is 1 and the rest 0; an nxt of -1 leaves them all 0.
  FixtureModel model;
  model.name = "G2PDecoder";
  model.source = withSize(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = inputs["decoder_input_ids"]
    hidden = inputs["encoder_hidden_states"]
    n = ids.size(1)
    L = hidden.size(1)
    ok = torch.tensor(1.0)
)" + body + R"(
    last = (torch.arange(n) == n - 1).float().reshape([1, n, 1])
    logits = last * (torch.arange(VOCAB).float() == nxt).float().reshape([1, 1, VOCAB])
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

// Here ok starts from the attention mask and not from 1. It takes effect only where the body folds
// it into nxt, which the rank 2 body does not do.
FixtureModel multilingualDecoder(const std::string& body) {
  FixtureModel model;
  model.name = "MultilingualG2PDecoder";
  model.source = withSize(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = inputs["decoder_input_ids"]
    hidden = inputs["encoder_hidden_states"]
    n = ids.size(1)
    L = hidden.size(1)
    ok = (inputs["encoder_attention_mask"] == 1).all().float()
)" + body + R"(
    last = (torch.arange(n) == n - 1).float().reshape([1, n, 1])
    logits = last * (torch.arange(VOCAB).float() == nxt).float().reshape([1, 1, VOCAB])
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

// Answers with entry n - 1; past the end held is 0 and the last entry is used. For [7, 2], n = 1
// gives 7, n = 2 gives 2, and so does n = 3. The last entry is read in every call, so the sequence
// must not be empty. The closing line keeps nxt when ok is 1 and gives -1 when it is 0.
const char* kSequenceBody = R"(
    count = self.sequence.size(0)
    at = (torch.arange(count) == n - 1).float()
    held = at.sum()
    nxt = (self.sequence.float() * at).sum() + (1.0 - held) * self.sequence[count - 1].float()
    nxt = nxt * ok + (ok - 1.0)
)";

// The parameter name must match self.sequence in the body. Parameters the model already had are
// replaced.
FixtureModel withSequence(FixtureModel model, const std::vector<std::int32_t>& sequence) {
  model.parameters = {{"sequence", torch::tensor(std::vector<std::int64_t>(sequence.begin(), sequence.end()), torch::kInt64)}};
  return model;
}

// The same decoder answering "logits" without its batch dimension.
FixtureModel withRank2Logits(FixtureModel model) {
  // Must match the return line of both decoder builders to the letter: if it is not found, replace
  // throws std::out_of_range. The description still declares three dimensions.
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
    // 'a' is 4, 'c' 6 and 'z' 29. JSON object keys are strings, hence the text form of the id in
    // phonemes.
    const int id = 4 + (letter - 'a');
    graphemes[std::string(1, letter)] = id;
    phonemes[std::to_string(id)] = std::string(1, letter);
  }
  // The assignments from here on overwrite entries of the loop, so they must follow it. A new
  // grapheme id leaves the old id's phoneme in place: 29 still reads "z", but no letter leads
  // there.
  phonemes[std::to_string(4 + ('c' - 'a'))] = "k";
  phonemes[std::to_string(4 + ('a' - 'a'))] = "\u00E6";
  graphemes["z"] = 0;
  graphemes["y"] = 1;
  graphemes["q"] = 99;
  graphemes["ch"] = 50;
  phonemes["50"] = "CH";
  phonemes["x7"] = "X";
  // These fill ids 100 to 159, the end of the vocabulary, so the echo decoder has a phoneme for
  // input ids 0 to 59: 6 comes out as "#6".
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

// For n = 3 the position ids must be 2, 3, 4, and the mask must be -10000 above the diagonal and 0
// elsewhere. Reading starts at index 1, because n is 1 in the first step: input [1, 6, 4, 23, 2]
// yields 6, 4, 23, 2, and then 2 from the fallback.
FixtureModel englishSpellDecoder() {
  return englishDecoder(R"(
    rows = torch.arange(n)
    ok = (inputs["position_ids"] == (rows + 2).int().unsqueeze(0)).all().float()
    expected_mask = (rows.unsqueeze(0) > rows.unsqueeze(1)).float().unsqueeze(0) * -10000.0
    ok = ok * (inputs["causal_mask"] == expected_mask).all().float()
    at = (torch.arange(L) == n).float()
    nxt = (hidden[0] * at).sum() + (1.0 - at.sum()) * 2.0
    nxt = nxt * ok + (ok - 1.0)
)");
}

// The factor at.sum() also cancels the added 100 past the end: input [1, 6] gives 101, 106, then
// 2.
FixtureModel englishEchoDecoder() {
  return englishDecoder(R"(
    at = (torch.arange(L) == n - 1).float()
    nxt = ((hidden[0] * at).sum() + 100.0) * at.sum() + (1.0 - at.sum()) * 2.0
)");
}

FixtureModel englishSequenceDecoder(const std::vector<std::int32_t>& sequence) {
  return withSequence(englishDecoder(kSequenceBody), sequence);
}

FixtureModel englishRank2Decoder() { return withRank2Logits(englishDecoder("    nxt = torch.tensor(2.0)\n")); }

FixtureModel multilingualEncoder() {
  FixtureModel model;
  model.name = "MultilingualG2PEncoder";
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    # A mask that is not all ones gives ids that match nothing.
    ok = (inputs["attention_mask"] == 1).all().float()
    return {"last_hidden_state": inputs["input_ids"].float() * ok + (ok - 1.0)}
)";
  model.description.inputs = {arrayFeature("input_ids", MLMultiArrayDataType::int32, {1, 3}, rowOfAnyLength()),
                              arrayFeature("attention_mask", MLMultiArrayDataType::int32, {1, 3}, rowOfAnyLength())};
  model.description.outputs = {
      arrayFeature("last_hidden_state", MLMultiArrayDataType::float32, {1, 3}, rowOfAnyLength())};
  return model;
}

// Three shifted comparisons mark where the prompt's ending begins, and the smallest start wins, so
// a later ">: " inside the word is echoed. For ids [9, 65, 61, 35, 107] the mark is at 1 and start
// is 4: n = 1 gives 107, n = 2 gives 1. Without a mark start is L, so the first answer is already
// 1.
FixtureModel multilingualEchoDecoder() {
  // The prompt ends in ">: ", ids 65, 61, 35; the word's bytes follow.
  return multilingualDecoder(R"(
    codes = hidden[0].int()
    # Two ids past the end that match nothing, so every position has its two followers.
    padded = torch.cat([codes, torch.full([2], -1).int()])
    marks = (padded[0:L] == 65) & (padded[1:L + 1] == 61) & (padded[2:L + 2] == 35)
    positions = torch.arange(L)
    start = torch.where(marks, positions + 3, positions * 0 + L).min()
    at = (positions == start + n - 1).float()
    nxt = (codes.float() * at).sum() + (1.0 - at.sum()) * 1.0
    nxt = nxt * ok + (ok - 1.0)
)");
}

FixtureModel multilingualPromptEchoDecoder() {
  return multilingualDecoder(R"(
    at = (torch.arange(L) == n - 1).float()
    nxt = (hidden[0] * at).sum() + (1.0 - at.sum()) * 1.0
    nxt = nxt * ok + (ok - 1.0)
)");
}

FixtureModel multilingualSequenceDecoder(const std::vector<std::int32_t>& sequence) {
  return withSequence(multilingualDecoder(kSequenceBody), sequence);
}

FixtureModel multilingualRank2Decoder() { return withRank2Logits(multilingualDecoder("    nxt = torch.tensor(1.0)\n")); }

void writeEnglish(const std::filesystem::path& folder, const FixtureModel& decoder, const std::string& vocabulary) {
  std::filesystem::create_directories(folder);
  // An empty text writes nothing, and a g2p_vocab.json already in the folder stays.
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
