/*
 * Builds a bundle in which a scripted language model stands at the end of an audio encoder and an
 * embedding table, so that a wrong prompt, mask, position or state shows up in the text. The rows
 * of both embedding models share one layout: element 0 marks audio, elements 1 to 8 mark the loud
 * band and element 15 holds a token id. languageModel() reads that layout back, composes its whole
 * answer on the first call and hands out one token per call. The front end, filter file and
 * tokenizer come from the enclosing granite namespace.
 */
#include "Support/Fixtures/ASR/GranitePlusFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include "Support/Fixtures/ASR/GraniteFixtures.h"

namespace sonmark::testing::granite::plus {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kWindowSeconds = 7;
// The 7 s window has 350 frames, so a row pools 350 / 70 = 5 of them. The count must divide the
// frames exactly, or the reshape in the audio script fails.
constexpr int64_t kAudioTokens = 70;
// Room for the composed answer. Tokens beyond it are dropped, and unused places hold the
// end-of-sequence id.
constexpr int64_t kScriptLength = 512;

// Prompt and single-step calls share one model, so the row count is open from 1 to 4096 while
// batch and width are fixed.
MLMultiArrayShapeConstraint rows(int64_t width) { return sizeRanges({{1, 1}, {1, 4096}, {width, width}}); }

}  // namespace

// nFFT and nMels have to match the defaults of filterbank(), because writeBundle() writes the
// filter file with those and not with the values set here.
GranitePlusManifest manifest() {
  GranitePlusManifest m;
  m.modelID = "granite-speech-plus-fixture";
  m.sampleRate = 1600;
  m.nFFT = 32;
  m.winLength = 24;
  m.hopLength = 16;
  m.nMels = 8;
  m.featureFramesPerSecond = 50;
  m.melFilters = kFilterFile;
  m.tokenizer = "tokenizer.json";
  m.tokenEmbeddingPackage = kTokenEmbeddingPackage;
  m.languageModelPackage = kLanguageModelPackage;
  m.maxSequenceLength = 1024;
  m.maxQueryLength = 512;
  m.audioTokenID = kAudioTokenID;
  m.eosTokenID = kEosTokenID;
  m.defaultWindowSeconds = kWindowSeconds;
  m.windows = {{"7s", {kWindowSeconds, 1600 * kWindowSeconds, 50 * kWindowSeconds, kAudioTokens, kAudioPackage,
                       {"input_features"}, {"audio_embeds"}}}};
  return m;
}

// There is no mask input, so a row counts as valid when one of its values is not zero. A quiet row
// still gets 1 in element 0 but nothing in elements 1 to 8, which the language model reads as a
// pause. Element 15 stays zero, as bands end at element 8.
FixtureModel audioModel(const GranitePlusAudioWindowMeta& window) {
  FixtureModel model;
  model.name = fs::path(window.package).stem().string();
  // Rows of zeros are the extractor's padding.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    rows = inputs["input_features"][0]
    valid = (rows != 0.0).any(dim=1).unsqueeze(1)
    low = rows[:, :MELS]
    high = rows[:, MELS:]
    floor = torch.where(valid, torch.minimum(low, high), torch.full_like(low, 1e9)).min()
    bands = torch.where(valid, torch.maximum(low, high), torch.full_like(low, -1e9))
    peak, loudest = bands.reshape([TOKENS, POOL, MELS]).max(dim=1).values.max(dim=1)
    loud = (peak > floor + 1.0).float().unsqueeze(1)
    onehot = (loudest.unsqueeze(1) == torch.arange(MELS).unsqueeze(0)).float() * loud
    embeds = torch.zeros([TOKENS, HIDDEN])
    embeds[:, 0] = 1.0
    embeds[:, 1:1 + MELS] = onehot
    return {"audio_embeds": embeds.unsqueeze(0)}
)";
  substitute(model.source, "TOKENS", window.audioTokens);
  substitute(model.source, "POOL", window.frames / window.audioTokens);
  substitute(model.source, "MELS", 8);
  substitute(model.source, "HIDDEN", kHidden);
  model.description.inputs = {arrayFeature("input_features", MLMultiArrayDataType::float32, {1, window.frames, 16})};
  model.description.outputs = {
      arrayFeature("audio_embeds", MLMultiArrayDataType::float32, {1, window.audioTokens, kHidden})};
  return model;
}

FixtureModel tokenEmbeddingModel() {
  FixtureModel model;
  model.name = fs::path(kTokenEmbeddingPackage).stem().string();
  auto table = torch::zeros({kVocabulary, kHidden});
  // Puts id i in the last element of row i, where float32 holds it exactly. Element 0 stays zero,
  // which tells the language model that the row is text.
  table.select(1, kHidden - 1).copy_(torch::arange(kVocabulary, torch::kFloat));
  model.parameters = {{"table", table}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = inputs["input_ids"][0].long()
    return {"inputs_embeds": self.table.index_select(0, ids).unsqueeze(0)}
)";
  model.description.inputs = {arrayFeature("input_ids", MLMultiArrayDataType::int32, {1, 1},
                                           sizeRanges({{1, 1}, {1, 4096}}))};
  model.description.outputs = {arrayFeature("inputs_embeds", MLMultiArrayDataType::float32, {1, 1, kHidden}, rows(kHidden))};
  return model;
}

// Three states carry a transcription from call to call: `seen` counts the rows read, `calls` the
// calls made, and `script` keeps the answer. They have to start at zero, since the script is
// composed only when `calls` is 0. After a prompt of 80 rows the next call must bring one row,
// position 80, a mask 81 wide and the embedding of script[0]; it then answers script[1]. A failed
// check answers 41, the "!" of the tokenizer, while the states still move on.
FixtureModel languageModel() {
  FixtureModel model;
  model.name = fs::path(kLanguageModelPackage).stem().string();
  // Tensor operations only, so that the script is the same whether the model runs as written
  // or as an ML program, which cannot loop or build lists by value.
  model.parameters = {{"powers", torch::tensor({1, 10, 100, 1000, 10000, 100000}, torch::kLong)},
                      {"stamp_ids", torch::tensor({0, 40, 99, 92, 66}, torch::kLong)}};
  // compose() with band codes 2, 2, quiet, 5 on four audio rows: runs end at rows 1 and 3, so
  // words 2 and 5 are said with values 20 and 40. With timestamps both take 1 + 5 + 2 = 8 tokens
  // and start at places 0 and 8. Byte characters have id 8 + byte, so digit 0 is 56 and "[" is 99.
  // Twelve columns suffice for a word, four lead-in tokens, six digits and the closing bracket.
  // Surplus cells are scattered into the extra last slot, which is cut off.
  model.source = R"(
def compose(self, embeds: Tensor) -> Tensor:
    rows = embeds.size(0)
    audio = embeds[:, 0] > 0.5
    ids = embeds[:, HIDDEN - 1].round().long()
    timestamp = ((ids == 99) & (~audio)).any().long()
    bands = embeds[:, 1:9]
    loud = bands.max(dim=1).values > 0.5
    codes = torch.where(loud, bands.argmax(dim=1), torch.full_like(ids, -1))
    # The audio rows' codes packed to the front in order, -2 after them (slot `rows` takes the rest).
    # The casts after full_like and floor division keep integers: Apple's converter gives float32 there.
    rank = torch.cumsum(audio.long(), 0) - 1
    slot = torch.where(audio, rank, torch.full_like(rank, rows)).long()
    packed = torch.full([rows + 1], -2).long().scatter(0, slot, codes)
    code = packed[:rows]
    # A code is said where its run of equal codes ends; with timestamps it is followed by 40, 99,
    # 92, 66, the digits of 10 * (its place + 1) as 56 + digit, and 101.
    said = (code >= 0) & (packed[1:] != code)
    value = 10 * (torch.arange(rows) + 1)
    count = 1 + (value >= 10).long() + (value >= 100).long() + (value >= 1000).long() + (value >= 10000).long() + (value >= 100000).long()
    length = said.long() * (1 + timestamp * (5 + count))
    start = torch.cumsum(length, 0) - length
    column = torch.arange(12).unsqueeze(0)
    exponent = torch.clamp(count.unsqueeze(1) - 1 - (column - 5), 0, 5)
    digit = 56 + torch.remainder(torch.div(value.unsqueeze(1), self.powers[exponent], rounding_mode="floor").long(), 10)
    fixed = self.stamp_ids[torch.clamp(column, 0, 4)]
    token = torch.where(column < 5, fixed, torch.where(column < 5 + count.unsqueeze(1), digit, torch.full_like(digit, 101)))
    token = torch.where(column == 0, code.unsqueeze(1), token)
    place = start.unsqueeze(1) + column
    kept = (column < length.unsqueeze(1)) & (place < SCRIPT)
    place = torch.where(kept, place, torch.full_like(place, SCRIPT)).long()
    script = torch.full([SCRIPT + 1], EOS).long().scatter(0, place.reshape(-1), token.reshape(-1))
    return script[:SCRIPT].int()

def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    embeds = inputs["inputs_embeds"][0]
    positions = inputs["position_ids"]
    mask = inputs["causal_mask"]
    seen = inputs["seen"]
    calls = inputs["calls"]
    script = inputs["script"]
    past = seen.long()
    step = calls.long()
    # Sizes are compared as counts of ones and every check is a factor of `plumbed`, so that a
    # trace keeps them; a call that fails one answers 41.
    rows = torch.ones_like(embeds[:, 0]).sum()
    plumbed = (torch.ones_like(positions[:, 0]).sum() == 1).float() * (torch.ones_like(positions[0]).sum() == rows).float()
    # Compared in the inputs' own shapes: the sizes are checked on their own.
    plumbed = plumbed * (positions[0].long() == torch.arange(positions.size(1)) + past).all().float()
    plumbed = plumbed * (torch.ones_like(mask[:, 0, 0, 0]).sum() == 1).float() * (torch.ones_like(mask[0, :, 0, 0]).sum() == 1).float()
    plumbed = plumbed * (torch.ones_like(mask[0, 0, :, 0]).sum() == rows).float()
    plumbed = plumbed * (torch.ones_like(mask[0, 0, 0, :]).sum() == past + rows).float()
    above = torch.arange(mask.size(3)).unsqueeze(0) > (torch.arange(mask.size(2)) + past).unsqueeze(1)
    plumbed = plumbed * (mask[0, 0] == above.float() * -10000.0).all().float()
    # The first call composes the script; each later one must be given the token said before.
    first = step == 0
    script = torch.where(first, self.compose(embeds), script)
    place = torch.arange(SCRIPT)
    previous = (script.long() * (place == torch.clamp(step - 1, 0, SCRIPT - 1)).long()).sum()
    follows = (rows == 1) & (embeds[0, HIDDEN - 1].round().long() == previous)
    plumbed = plumbed * torch.logical_or(first, follows).float()
    token = (script.long() * (place == torch.clamp(step, 0, SCRIPT - 1)).long()).sum()
    token = torch.where(plumbed > 0.5, token, torch.full_like(token, 41))
    logits = (torch.arange(VOCAB) == token).float().reshape([1, 1, VOCAB])
    return {"logits": logits, "seen": seen + rows.int(), "calls": calls + 1, "script": script}
)";
  substitute(model.source, "HIDDEN", kHidden);
  substitute(model.source, "SCRIPT", kScriptLength);
  substitute(model.source, "EOS", kEosTokenID);
  substitute(model.source, "VOCAB", kVocabulary);
  model.description.inputs = {
      arrayFeature("inputs_embeds", MLMultiArrayDataType::float32, {1, 1, kHidden}, rows(kHidden)),
      arrayFeature("position_ids", MLMultiArrayDataType::int32, {1, 1}, sizeRanges({{1, 1}, {1, 4096}})),
      arrayFeature("causal_mask", MLMultiArrayDataType::float32, {1, 1, 1, 1},
                   sizeRanges({{1, 1}, {1, 1}, {1, 4096}, {1, 4096}}))};
  model.description.outputs = {arrayFeature("logits", MLMultiArrayDataType::float32, {1, 1, kVocabulary})};
  // These names and types must match what forward() reads and returns under the same keys. The
  // script is kept as int32 and has exactly kScriptLength entries, since the extra slot is gone by
  // then.
  model.description.states = {stateFeature("seen", MLMultiArrayDataType::int32, {1}),
                              stateFeature("calls", MLMultiArrayDataType::int32, {1}),
                              stateFeature("script", MLMultiArrayDataType::int32, {kScriptLength})};
  return model;
}

void writeBundle(const fs::path& folder) {
  fs::create_directories(folder);
  // manifest() means the one in this namespace, which hides the granite one, while writeText(),
  // filterbank() and the tokenizer functions are found in the enclosing namespace.
  const GranitePlusManifest m = manifest();
  writeText(folder / GranitePlusAsrModels::manifestFile, m.toJson().dump(2));
  writeFilterFile(folder / kFilterFile, filterbank());
  writeText(folder / "tokenizer.json", tokenizerJson().dump());
  writeText(folder / "tokenizer_config.json", tokenizerConfigJson().dump());
  for (const auto& [key, entry] : m.windows) writeModelPackage(folder, audioModel(entry));
  writeModelPackage(folder, tokenEmbeddingModel());
  writeModelPackage(folder, languageModel());
}

std::vector<FixtureSet> fixtureSets() {
  return {{"granite-plus",
           "Granite Plus bundle: a 7 s audio encoder, token-embedding table and scripted stateful language model",
           [](const fs::path& folder) { writeBundle(folder); }}};
}

}  // namespace sonmark::testing::granite::plus
