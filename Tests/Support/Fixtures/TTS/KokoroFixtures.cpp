/*
 * Builds Kokoro speech models whose audio can be checked by arithmetic, and writes whole
 * repositories around them: two models, the G2P bundles, a vocabulary, a lexicon and voices.
 * kokoroModel() assembles the TorchScript source and a matching description from the same options.
 * The pieces depend on each other: lexicon phonemes are vocabulary keys, their ids set the
 * loudness of the audio, and the first value of a voice scales it.
 */
#include "Support/Fixtures/TTS/KokoroFixtures.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Support/Fixtures/TTS/G2PFixtures.h"

namespace sonmark::testing::kokoro {

namespace {

void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  // Searching resumes after the inserted text, so a value that contains the key is not expanded
  // again.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

}  // namespace

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// When the options allow it, a token becomes 600 equal samples of (id + 1) * ref[0, 0] / 1000, so
// the ids can be read back from the audio: id 53 with level 1.0 gives 0.054. The + 1 keeps id 0
// from being silent; masked tokens are. If input_ids, ref_s or the audio output is left out, a
// simpler source reads attention_mask alone.
FixtureModel kokoroModel(const ModelOptions& options) {
  FixtureModel model;
  model.name = options.name;
  const bool speaks = !options.inputIdsShape.empty() && options.styleDimension && !options.withoutAudio;
  if (speaks) {
    // Replacement text brings the indent of its own later lines, and pass keeps an unused step
    // valid. NOISECHECK must stand between the reading of ref and its use in level.
    std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = inputs["input_ids"]
    FAILCHECK
    mask = inputs["attention_mask"].float()
    ref = inputs["ref_s"]
    NOISECHECK
    level = (ids.float() + 1.0) * ref[0, 0] / 1000.0 * mask
    WORK
    audio = level.reshape(-1, 1).repeat(1, 600).reshape(1, -1)
    return {"audio": audio, "pred_dur": DURATION}
)";
    // The products start from an input, so freezing cannot fold them into a constant at load.
    replaceAll(source, "WORK",
               options.workRepeats > 0 ? "work = self.work * ref[0, 0]\n    for _ in range(" + std::to_string(options.workRepeats) +
                                             "):\n        work = torch.tanh(torch.mm(work, self.work))\n    level = level + "
                                             "work[0, 0] * 0.0"
                                       : "pass");
    // tanh holds the products within -1 and 1: work[0, 0] * 0.0 has to add exactly 0, and an
    // infinity there would turn the audio into NaN. The random weights therefore do not show in
    // the output.
    if (options.workRepeats > 0) {
      model.parameters = {{"work", torch::rand({512, 512}) * 0.01}};
    }
    replaceAll(source, "DURATION",
               options.durationFrames ? "torch.full([1, 1], " + std::to_string(*options.durationFrames) + ")" : "mask");
    // This raises on a value, which the TorchScript form can do and an ML program cannot; see
    // fixturesAreMLPrograms().
    replaceAll(source, "FAILCHECK",
               options.failOnToken ? "assert not bool((ids == " + std::to_string(*options.failOnToken) +
                                         ").any()), \"failing token\""
                                   : "pass");
    // A single value beyond -1 to 1 makes the factor 0, which zeroes ref and with it the level of
    // all tokens.
    replaceAll(source, "NOISECHECK",
               options.sourceNoiseFrames
                   ? "# Noise of another length fails the reshape.\n"
                     "    noise = inputs[\"source_noise\"].float().reshape([1, " +
                         std::to_string(*options.sourceNoiseFrames) +
                         ", 9])\n"
                         "    # Noise out of range silences the audio (a trace cannot keep a raise on a value).\n"
                         "    ref = ref * (noise.abs() <= 1.0).all().float()"
                   : "pass");
    model.source = source;
  } else if (options.withoutAudio) {
    model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"pred_dur": inputs["attention_mask"].float()}
)";
  } else {
    model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"audio": torch.zeros([1, 600]), "pred_dur": inputs["attention_mask"].float()}
)";
  }
  // Without input_ids the short length is used; the max() calls below keep the other shapes at 1
  // or more when the last dimension is 0.
  const std::int64_t tokens = options.inputIdsShape.empty() ? kShortTokens : options.inputIdsShape.back();
  if (!options.inputIdsShape.empty()) {
    model.description.inputs.push_back(arrayFeature("input_ids", MLMultiArrayDataType::int32, options.inputIdsShape));
  }
  model.description.inputs.push_back(
      arrayFeature("attention_mask", MLMultiArrayDataType::int32, {1, std::max<std::int64_t>(tokens, 1)}));
  if (options.styleDimension) {
    model.description.inputs.push_back(arrayFeature("ref_s", MLMultiArrayDataType::float32, {1, *options.styleDimension}));
  }
  // Declared, but read by none of the sources above.
  model.description.inputs.push_back(arrayFeature("random_phases", MLMultiArrayDataType::float32, {1, 9}));
  if (options.sourceNoiseFrames) {
    auto noise = arrayFeature("source_noise", MLMultiArrayDataType::float16, {1, *options.sourceNoiseFrames, 9});
    noise.isOptional = true;
    model.description.inputs.push_back(noise);
  }
  if (!options.withoutAudio) {
    model.description.outputs.push_back(
        arrayFeature("audio", MLMultiArrayDataType::float32, {1, std::max<std::int64_t>(tokens, 1) * kFrameSamples}));
  }
  // Durations per token, or the one total the options give.
  const bool totalDuration = speaks && options.durationFrames;
  // durationFrames counts only with the source that speaks, since the other two return the mask,
  // one value per token.
  model.description.outputs.push_back(
      arrayFeature("pred_dur", MLMultiArrayDataType::float32, {1, totalDuration ? 1 : std::max<std::int64_t>(tokens, 1)}));
  return model;
}

FixtureModel fiveSecondModel() { return kokoroModel({}); }

FixtureModel fifteenSecondModel() {
  ModelOptions options;
  options.name = "kokoro_21_15s";
  options.inputIdsShape = {1, kLongTokens};
  options.sourceNoiseFrames = std::nullopt;
  return kokoroModel(options);
}

// nlohmann reads a brace list as an object when every element is a pair starting with a string,
// which the string indexing below relies on.
nlohmann::json vocabulary() {
  nlohmann::json vocab = {{";", 1}, {":", 2}, {",", 3}, {".", 4}, {"!", 5}, {"?", 6}, {"\u2014", 9},
                          {"\u2026", 10}, {"\"", 11}, {"(", 12}, {")", 13}, {"\u201C", 14}, {"\u201D", 15}, {" ", 16},
                          {"A", 24}, {"I", 27}, {"O", 31}, {"W", 39}, {"Y", 41}};
  // 'a' is 43 and 'z' 68, just below the first IPA id, 69. Ids must stay distinct, or two symbols
  // would give the same audio level.
  for (char letter = 'a'; letter <= 'z'; ++letter) vocab[std::string(1, letter)] = 43 + (letter - 'a');
  const std::vector<std::pair<const char*, int>> ipa = {
      {"\u0251", 69}, {"\u00E6", 72}, {"\u0254", 76}, {"\u02A4", 82}, {"\u0259", 83}, {"\u025B", 86},
      {"\u026A", 102}, {"\u014B", 112}, {"\u03B8", 119}, {"\u0279", 123}, {"\u027E", 125}, {"\u0283", 131},
      {"\u02A7", 133}, {"\u028A", 135}, {"\u028C", 138}, {"\u0292", 147}, {"\u1D7B", 177}};
  for (const auto& [symbol, id] : ipa) vocab[symbol] = id;
  return {{"vocab", vocab}};
}

std::int32_t tokenId(const std::string& token) { return vocabulary()["vocab"].at(token).get<std::int32_t>(); }

// Phonemes must be keys of vocabulary(): "cat" becomes k, æ, t and so ids 53, 72, 62. "Kokoro" and
// "kokoro" differ in their second phoneme, which shows the table a word was found in.
nlohmann::json lexicon() {
  const nlohmann::json lower = {
      {"hello", {"h", "\u0259", "l", "O"}},
      {"world", {"w", "\u028C", "\u0279", "l", "d"}},
      {"cat", {"k", "\u00E6", "t"}},
      {"dog", {"d", "\u0254", "g"}},
      {"a", {"\u0259"}},
      {"one", {"w", "\u028C", "n"}},
      {"two", {"t", "u"}},
      {"forty", {"f", "\u0254", "\u0279", "t", "i"}},
      {"good", {"g", "\u028A", "d"}},
      {"morning", {"m", "\u0254", "\u0279", "n", "\u026A", "\u014B"}},
      {"kokoro", {"k", "O", "k", "O", "\u0279", "O"}},
      {"it", {"\u026A", "t"}},
      {"is", {"\u026A", "z"}},
      {"fine", {"f", "I", "n"}}};
  const nlohmann::json caseSensitive = {{"Kokoro", {"k", "\u0259", "k", "O", "\u0279", "O"}}};
  return {{"lower", lower}, {"caseSensitive", caseSensitive}};
}

std::vector<float> voiceVector(float level, std::int64_t dimension) {
  std::vector<float> vector(static_cast<std::size_t>(dimension), 0.25f);
  // The model reads the first element alone, so level tells voices apart; a dimension of 0 gives
  // an empty vector.
  if (!vector.empty()) vector[0] = level;
  return vector;
}

void writeRepository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  writeModelBundle(folder, fiveSecondModel());
  writeModelBundle(folder, fifteenSecondModel());
  g2p::writeEnglish(folder);
  g2p::writeMultilingual(folder);
  writeText(folder / "vocab_index.json", vocabulary().dump());
  writeText(folder / "us_lexicon_cache.json", lexicon().dump());
  // The three voices use three layouts: a plain array, an array under "embedding", and arrays
  // under number keys. Their levels differ, so id 53 gives 0.054 with af_heart and 0.108 with
  // bf_emma.
  writeText(folder / "voices" / "af_heart.json", nlohmann::json(voiceVector(1.0f)).dump());
  writeText(folder / "voices" / "bf_emma.json", nlohmann::json{{"embedding", voiceVector(2.0f)}}.dump());
  writeText(folder / "voices" / "am_adam.json",
            nlohmann::json{{"1", voiceVector(3.0f)}, {"50", voiceVector(3.5f)}}.dump());
}

void writeRealRepository(const std::filesystem::path& folder) {
  // Starts from the small repository and replaces the models and voices, whose style dimension
  // changes; the G2P files, vocabulary and lexicon stay.
  writeRepository(folder);
  ModelOptions five;
  five.styleDimension = kRealStyleDimension;
  five.workRepeats = 16;
  ModelOptions fifteen = five;
  fifteen.name = "kokoro_21_15s";
  fifteen.inputIdsShape = {1, kLongTokens};
  fifteen.sourceNoiseFrames = 360000;
  fifteen.workRepeats = 48;
  // The small bundles go first, so that none of their files is left among the new ones.
  std::filesystem::remove_all(folder / "kokoro_21_5s.mlmodelc");
  std::filesystem::remove_all(folder / "kokoro_21_15s.mlmodelc");
  writeModelBundle(folder, kokoroModel(five));
  writeModelBundle(folder, kokoroModel(fifteen));
  for (const auto& [voice, level] : std::vector<std::pair<std::string, float>>{{"af_heart", 1.0f}, {"bf_emma", 2.0f}}) {
    writeText(folder / "voices" / (voice + ".json"), nlohmann::json(voiceVector(level, kRealStyleDimension)).dump());
  }
  // Its vectors were written at the default dimension, which does not match the ref_s of the new
  // models.
  std::filesystem::remove(folder / "voices" / "am_adam.json");
}

std::vector<FixtureSet> fixtureSets() {
  return {{"kokoro",
           "Kokoro repository: kokoro_21_5s (T 124, source_noise) and kokoro_21_15s (T 248), D 8, whose audio "
           "spells the input ids; g2p models, vocab_index.json, us_lexicon_cache.json and three voices",
           [](const std::filesystem::path& folder) { writeRepository(folder); }},
          {"kokoro-real",
           "The kokoro repository with the real geometry (D 256, source_noise on both variants) and 512 x 512 matrix "
           "products in every forward call",
           [](const std::filesystem::path& folder) { writeRealRepository(folder); }}};
}

}  // namespace sonmark::testing::kokoro
