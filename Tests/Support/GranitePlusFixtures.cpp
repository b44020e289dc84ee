/*
 * Builds a bundle of three cooperating models whose output can be worked out by hand from the
 * input. They talk through the columns of each embedding row: column 0 marks audio, columns 1 to 8
 * hold a one-hot loudest band, and the last column holds a token id. The audio model fills the
 * first two kinds, the token table fills the last, and the language model turns the joined rows
 * into a token script on its first call, then replays one token per call. It also checks
 * positions, mask and fed-back token, so a caller that wires them wrongly gets a different token.
 */
#include "Support/GranitePlusFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include "Support/GraniteFixtures.h"

namespace sonmark::testing::granite::plus {

namespace fs = std::filesystem;

namespace {

// The window yields 50 * 7 = 350 feature frames, which must divide evenly by the audio tokens for
// the model's reshape: 350 / 70 pools 5 frames per token.
constexpr int64_t kWindowSeconds = 7;
constexpr int64_t kAudioTokens = 70;
constexpr int64_t kScriptLength = 512;

// Allows 1 to 4096 rows in a batch of one, with the width fixed.
MLMultiArrayShapeConstraint rows(int64_t width) { return sizeRanges({{1, 1}, {1, 4096}, {width, width}}); }

}  // namespace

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

// Each input row carries two 8-band frames side by side; the louder of the two counts per band,
// then the loudest over 5 rows. A token is loud when its peak is more than 1.0 above the lowest
// valid value in the window, so band 3 sets column 4 to 1. Quiet or fully padded tokens keep zeros
// there but still have column 0 set. With nothing but padding the floor is 1e9 and the peak -1e9,
// so no token is loud.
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
  // This 8, the input width 16 and the slice 1:9 in languageModel() all follow nMels in the
  // manifest and must change together.
  substitute(model.source, "MELS", 8);
  substitute(model.source, "HIDDEN", kHidden);
  model.description.inputs = {arrayFeature("input_features", MLMultiArrayDataType::float32, {1, window.frames, 16})};
  model.description.outputs = {
      arrayFeature("audio_embeds", MLMultiArrayDataType::float32, {1, window.audioTokens, kHidden})};
  return model;
}

// Row i of the table is zero except for its last column, which holds i. Column 0 stays 0, which is
// how the language model tells text rows from audio rows, and rounding the last column gives the
// id back.
FixtureModel tokenEmbeddingModel() {
  FixtureModel model;
  model.name = fs::path(kTokenEmbeddingPackage).stem().string();
  auto table = torch::zeros({kVocabulary, kHidden});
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

// compose emits a band once per run, at the run's last audio token: codes 3, 3, -1, 3 give 3 and
// 3. If a text row carries id 99, each band is followed by a fixed id sequence around the digits
// of 10 * (r + 1), so a run ending at r = 1 spells 20 as 58, 56. The script is padded with the end
// token, or cut, to its fixed length. In forward, an 80-row first call needs positions 0 to 79 and
// an 80 x 80 mask; the next needs position 80, one row and an 81-wide mask. Any mismatch yields
// token 41.
FixtureModel languageModel() {
  FixtureModel model;
  model.name = fs::path(kLanguageModelPackage).stem().string();
  model.source = R"(
def digits(self, value: int) -> List[int]:
    out: List[int] = []
    while True:
        out.insert(0, 56 + value % 10)
        value = value // 10
        if value == 0:
            break
    return out

def compose(self, embeds: Tensor) -> Tensor:
    audio = embeds[:, 0] > 0.5
    ids = embeds[:, HIDDEN - 1].round().long()
    timestamp = bool(((ids == 99) & (~audio)).any())
    bands = embeds[:, 1:9]
    loud = bands.max(dim=1).values > 0.5
    codes = torch.where(loud, bands.argmax(dim=1), torch.full_like(ids, -1))[audio]
    code_list: List[int] = codes.tolist()
    out: List[int] = []
    n = len(code_list)
    for r in range(n):
        c = code_list[r]
        if c >= 0 and (r + 1 == n or code_list[r + 1] != c):
            out.append(c)
            if timestamp:
                out.extend([40, 99, 92, 66])
                out.extend(self.digits(10 * (r + 1)))
                out.append(101)
    while len(out) < SCRIPT:
        out.append(EOS)
    return torch.tensor(out[:SCRIPT]).int()

def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    embeds = inputs["inputs_embeds"][0]
    positions = inputs["position_ids"]
    mask = inputs["causal_mask"]
    seen = inputs["seen"]
    calls = inputs["calls"]
    script = inputs["script"]
    rows = embeds.size(0)
    past = int(seen[0].item())
    step = int(calls[0].item())
    plumbed = positions.size(0) == 1 and positions.size(1) == rows
    plumbed = plumbed and bool(torch.equal(positions[0].long(), torch.arange(past, past + rows)))
    above = torch.arange(past + rows).unsqueeze(0) > (torch.arange(rows) + past).unsqueeze(1)
    plumbed = plumbed and mask.size(0) == 1 and mask.size(1) == 1 and mask.size(2) == rows and mask.size(3) == past + rows
    plumbed = plumbed and bool(torch.equal(mask[0, 0], above.float() * -10000.0))
    if step == 0:
        script = self.compose(embeds)
    else:
        previous = int(script[min(step - 1, SCRIPT - 1)].item())
        plumbed = plumbed and rows == 1 and int(embeds[0, HIDDEN - 1].round().item()) == previous
    token = int(script[min(step, SCRIPT - 1)].item())
    if not plumbed:
        token = 41
    logits = torch.zeros([1, 1, VOCAB])
    logits[0, 0, token] = 1.0
    return {"logits": logits, "seen": seen + rows, "calls": calls + 1, "script": script}
)";
  substitute(model.source, "HIDDEN", kHidden);
  substitute(model.source, "SCRIPT", kScriptLength);
  substitute(model.source, "EOS", kEosTokenID);
  substitute(model.source, "VOCAB", kVocabulary);
  // The length ranges let one package take both the many-row first call and the single-row calls
  // after it.
  model.description.inputs = {
      arrayFeature("inputs_embeds", MLMultiArrayDataType::float32, {1, 1, kHidden}, rows(kHidden)),
      arrayFeature("position_ids", MLMultiArrayDataType::int32, {1, 1}, sizeRanges({{1, 1}, {1, 4096}})),
      arrayFeature("causal_mask", MLMultiArrayDataType::float32, {1, 1, 1, 1},
                   sizeRanges({{1, 1}, {1, 1}, {1, 4096}, {1, 4096}}))};
  model.description.outputs = {arrayFeature("logits", MLMultiArrayDataType::float32, {1, 1, kVocabulary})};
  // forward returns each state with the shape it came in, so the script state must have the length
  // compose produces. A new run needs seen and calls back at zero: calls == 0 is what triggers
  // compose, and seen sets the expected first position.
  model.description.states = {stateFeature("seen", MLMultiArrayDataType::int32, {1}),
                              stateFeature("calls", MLMultiArrayDataType::int32, {1}),
                              stateFeature("script", MLMultiArrayDataType::int32, {kScriptLength})};
  return model;
}

// Inside this namespace manifest() is the one defined above, not the one in the enclosing
// namespace, while filterbank() and writeFilterFile() are shared with it.
void writeBundle(const fs::path& folder) {
  fs::create_directories(folder);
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
