/*
 * Writes streaming transducer model sets in several layouts whose networks pass token ids along as
 * plain numbers. speak() turns an id into a constant sample level, the preprocessor averages it
 * into mel frames, and the encoder turns it back into the id in element 0 of a frame. The decoder
 * repeats the token it is fed, and the joint compares the two to choose between that id and blank.
 * geometry() supplies the sizes for the models and metadataJson(), so both describe the same set.
 * The real* functions keep these interfaces but run full-sized matrix products on random weights.
 */
#include "Support/Fixtures/ASR/NemotronFixtures.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

namespace sonmark::testing::nemotron {

namespace fs = std::filesystem;

namespace {

const auto f32 = MLMultiArrayDataType::float32;
const auto f16 = MLMultiArrayDataType::float16;
const auto i32 = MLMultiArrayDataType::int32;

// The search goes on behind the inserted text, so a value that contains its own key is not
// replaced again.
std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Keys are applied in the given order, also to text inserted by earlier ones. A key that is part
// of another has to come after it: with CHANNEL first, CHANNEL_OUT would turn into
// "cache_channel_OUT" and its own entry would find nothing.
std::string withValues(std::string source, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) source = replaceAll(source, key, value);
  return source;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

// Batch and row count are pinned; just the last dimension, the number of frames, is left open.
MLMultiArrayShapeConstraint anyWidth(int64_t rows) { return sizeRanges({{1, 1}, {rows, rows}, {0, -1}}); }

// The position is the prompt index written to the metadata, so "en" is 6. The list must not grow
// beyond the numPrompts of the single layout, 24, which is the length of its prompt vector.
const char* kLanguages[] = {"ar", "bg", "cs", "da", "de", "el", "en", "es", "et", "fi",
                            "fr", "hr", "hu", "it", "lt", "lv", "nl", "pl", "pt", "ro"};

// The encoder's frame reading, shared by every encoder: tokens from the blocks after the
// cache region, the cache region's sum, and the prompt index.
const char* kEncodeFrames = R"(
def frames_of(self, mel: Tensor, cache: int, frames: int, prompt: Tensor) -> Tensor:
    blocks = mel[0, cache:cache + frames * 8].reshape(frames, 8)
    level = blocks[:, 3:5].mean(1)
    token = torch.round(level * 2048.0) - 1.0
    token = torch.where(token < 0.0, torch.full_like(token, -1.0), token)
    cached = torch.zeros([frames]).double() + mel[0, :cache].sum()
    prompts = torch.zeros([frames]) + prompt
    rows = torch.stack([token.float(), cached.float(), prompts.float()], 0)
    return torch.cat([rows, torch.zeros([DIM - 3, frames])], 0).unsqueeze(0)
)";

}  // namespace

// The names have to keep the nine characters "nemotron-" in front, because fixtureSets() cuts them
// off for the description.
std::string setName(Layout layout) {
  switch (layout) {
    case Layout::legacy: return "nemotron-legacy";
    case Layout::legacyDefault: return "nemotron-legacy-default";
    case Layout::single: return "nemotron-single";
    case Layout::split: return "nemotron-split";
    case Layout::offline: return "nemotron-offline";
    case Layout::stateful: return "nemotron-stateful";
  }
  return "nemotron";
}

Geometry geometry(Layout layout) {
  Geometry g;
  switch (layout) {
    case Layout::legacyDefault:
      // The sizes that the real* scripts also carry as literals: 121 mel frames with 9 of cache
      // leave 112 new ones, which make 14 encoder frames.
      g = Geometry{128, 112, 9, 121, 9, 121, 1024, 640, 2, {1, 24, 70, 1024}, {1, 24, 1024, 8}, false, 0};
      break;
    case Layout::single:
      g.float16Caches = true;
      g.numPrompts = 24;
      break;
    case Layout::split:
      // The first chunk of a split set has no past, so its encoder reads 16 mel frames as two
      // whole blocks with no cache region.
      g.initPreEncodeCache = 0;
      g.initTotalMelFrames = 16;
      break;
    case Layout::legacy:
    case Layout::offline:
    case Layout::stateful: break;
  }
  return g;
}

// One token fills one block of eight mel frames of 160 samples, and blocks must start on that grid
// for the encoder to read them. The + 1 keeps token 0 apart from silence: the encoder computes
// round(level × 2048) - 1, so a level of 4 / 2048 gives 3 and a level of 0 gives -1. kLevelScale
// has to agree with the 2048 in kEncodeFrames.
std::vector<float> speak(const std::vector<int64_t>& tokens) {
  std::vector<float> samples;
  samples.reserve(tokens.size() * kSamplesPerBlock);
  for (const int64_t token : tokens) {
    const float level = token < 0 ? 0.0f : static_cast<float>(token + 1) / kLevelScale;
    samples.insert(samples.end(), kSamplesPerBlock, level);
  }
  return samples;
}

// Ids 1 to 26 continue a word and ids 101 to 126 begin one, so 3 is "c" and 103 is "▁c". Ids
// without a special meaning get a piece with their number in it, which keeps the pieces distinct.
std::string vocabularyPiece(int64_t id) {
  if (id >= 1 && id <= 26) return std::string(1, static_cast<char>('a' + id - 1));
  if (id >= 101 && id <= 126) return "\u2581" + std::string(1, static_cast<char>('a' + id - 101));
  if (id == 200) return "<en>";
  return "\u2581tok" + std::to_string(id);
}

// The inverse of vocabularyPiece() for letters: "hi yo" becomes 108, 9, 125, 15. Several spaces in
// a row act as one, and an empty text gives no ids. Capitals, digits and punctuation throw, as no
// single id stands for them.
std::vector<int64_t> tokensForText(const std::string& text) {
  std::vector<int64_t> ids;
  bool wordStart = true;
  for (char c : text) {
    if (c == ' ') {
      wordStart = true;
      continue;
    }
    if (c < 'a' || c > 'z') throw std::invalid_argument("tokensForText: only a-z and spaces");
    ids.push_back(wordStart ? 101 + (c - 'a') : 1 + (c - 'a'));
    wordStart = false;
  }
  return ids;
}

std::string tokenizerJson() {
  nlohmann::json json = nlohmann::json::object();
  // The blank has no entry: ids run from 0 to kBlank - 1, which is why the metadata gives kBlank
  // both as vocabulary size and as blank index.
  for (int64_t id = 0; id < kBlank; ++id) json[std::to_string(id)] = vocabularyPiece(id);
  return json.dump();
}

// A mel frame is the mean of 160 samples, copied to every mel feature, with the last frame padded
// with zeros: 2560 samples give 16 frames and 2561 give 17. A positive fixedSamples pins the audio
// and mel shapes to that length; otherwise 2560 is just the default of an open range. The legacy
// interface uses other feature names and returns no length.
FixtureModel preprocessorFixture(const Geometry& geometry, bool legacy, int64_t fixedSamples) {
  FixtureModel model;
  model.name = "preprocessor";
  model.source = withValues(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["AUDIO"].double()
    n = audio.size(1)
    frames = (n + 159) // 160
    pad = frames * 160 - n
    audio = torch.cat([audio, torch.zeros([1, pad]).double()], 1)
    means = audio.reshape(frames, 160).mean(1).float()
    mel = means.unsqueeze(0).expand(FEATURES, frames).unsqueeze(0).contiguous()
    length = inputs["audio_length"].long()
    mel_length = torch.clamp(torch.div(length + 159, 160, rounding_mode="floor"), max=frames).int()
    outputs: Dict[str, Tensor] = {"MEL": mel}
    if not LEGACY:
        outputs["processed_signal_length"] = mel_length
    return outputs
)",
                            {{"AUDIO", legacy ? "audio" : "audio_signal"},
                             {"MEL", legacy ? "mel" : "processed_signal"},
                             {"FEATURES", std::to_string(geometry.melFeatures)},
                             {"LEGACY", legacy ? "True" : "False"}});
  const auto audioConstraint =
      fixedSamples > 0 ? MLMultiArrayShapeConstraint{} : sizeRanges({{1, 1}, {0, -1}});
  model.description.inputs = {
      arrayFeature(legacy ? "audio" : "audio_signal", f32, {1, fixedSamples > 0 ? fixedSamples : 2560}, audioConstraint),
      arrayFeature("audio_length", i32, {1})};
  // A frame per 160 samples, as many as the audio gives.
  const int64_t frames = ((fixedSamples > 0 ? fixedSamples : 2560) + 159) / 160;
  // The declared frame count must follow the rounding in the script, and it is open exactly when
  // the audio length is.
  model.description.outputs = {arrayFeature(legacy ? "mel" : "processed_signal", f32, {1, geometry.melFeatures, frames},
                                            fixedSamples > 0 ? MLMultiArrayShapeConstraint{} : anyWidth(geometry.melFeatures))};
  if (!legacy) model.description.outputs.push_back(arrayFeature("processed_signal_length", i32, {1}));
  return model;
}

// The caches come back one larger than they went in, so after n steps from zero they hold n and a
// step that loses a cache can be noticed. Row 1 of the output holds the sum over the cache region
// of the first mel feature, which shows whether the right past frames were put in front. The
// number of frames comes from the geometry and not from mel_length.
FixtureModel legacyEncoderFixture(const Geometry& geometry) {
  FixtureModel model;
  model.name = "encoder_int8";
  const int64_t frames = (geometry.totalMelFrames - geometry.preEncodeCache) / 8;
  model.source = withValues(std::string(kEncodeFrames) + R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["mel"][0].double()
    encoded = self.frames_of(mel, CACHE, FRAMES, torch.zeros([1]))
    return {"encoded": encoded,
            "cache_channel_out": inputs["cache_channel"] + 1.0,
            "cache_time_out": inputs["cache_time"] + 1.0,
            "cache_len_out": inputs["cache_len"] + 1}
)",
                            {{"DIM", std::to_string(geometry.encoderDim)},
                             {"CACHE", std::to_string(geometry.preEncodeCache)},
                             {"FRAMES", std::to_string(frames)}});
  model.description.inputs = {arrayFeature("mel", f32, {1, geometry.melFeatures, geometry.totalMelFrames}),
                              arrayFeature("mel_length", i32, {1}),
                              arrayFeature("cache_channel", f32, geometry.cacheChannelShape),
                              arrayFeature("cache_time", f32, geometry.cacheTimeShape),
                              arrayFeature("cache_len", i32, {1})};
  model.description.outputs = {arrayFeature("encoded", f32, {1, geometry.encoderDim, frames}),
                               arrayFeature("cache_channel_out", f32, geometry.cacheChannelShape),
                               arrayFeature("cache_time_out", f32, geometry.cacheTimeShape),
                               arrayFeature("cache_len_out", i32, {1})};
  return model;
}

// Covers the streaming, stateful and offline encoders with one script, whose capitalised flags
// become Python constants. The offline form has no caches and takes audio of open width. The
// stateful form keeps cache_last_channel as a state under one name, where the others take it as an
// input and return it as cache_last_channel_next. The description built below must list the same
// features as the script reads and returns.
FixtureModel encoderFixture(const Geometry& geometry, const EncoderOptions& options) {
  FixtureModel model;
  model.name = options.name;
  const auto cacheType = geometry.float16Caches ? f16 : f32;
  const bool prompt = geometry.numPrompts > 0;
  // encoded_len rounds the signal length up to blocks of eight but is held to the frames really
  // produced: a length of 17 gives 3, or 2 if there are just two frames. With NO_FRAMES the limit
  // is 0, so the length agrees with the emptied output. The prompt's index, the argmax of its
  // vector, is written into row 2 of the frames.
  std::string body = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["processed_signal"][0].double()
    frames = (mel.size(1) - CACHE) // 8
    prompt = torch.zeros([1])
    if PROMPT:
        prompt = torch.argmax(inputs["prompt_vector"][0]).float().reshape(1)
    encoded = self.frames_of(mel, CACHE, frames, prompt)
    if NO_FRAMES:
        # Cut from the frames, not read as none: a converter cannot reshape to no frames.
        frames = 0
        encoded = encoded[:, :, :0]
    length = inputs["processed_signal_length"].long()
    encoded_len = torch.clamp(torch.div(length + 7, 8, rounding_mode="floor"), max=frames).int()
    outputs: Dict[str, Tensor] = {"encoded": encoded, "encoded_len": encoded_len}
    if not OFFLINE:
        outputs["cache_last_time_next"] = inputs["cache_last_time"] + 1.0
        outputs["cache_last_channel_next_len"] = inputs["cache_last_channel_len"] + 1
        if STATEFUL:
            outputs["cache_last_channel"] = inputs["cache_last_channel"] + 1.0
        else:
            outputs["cache_last_channel_next"] = inputs["cache_last_channel"] + 1.0
    DROP
    return outputs
)";
  // The placeholder is replaced together with its indentation and line end, so the script stays
  // valid Python whether a pop() line or nothing takes its place.
  body = replaceAll(body, "    DROP\n",
                    options.dropOutput.empty() ? "" : "    outputs.pop(\"" + options.dropOutput + "\")\n");
  model.source = withValues(std::string(kEncodeFrames) + body,
                            {{"DIM", std::to_string(geometry.encoderDim)},
                             {"CACHE", std::to_string(options.offline ? 0 : options.cache)},
                             {"NO_FRAMES", options.noFrames ? "True" : "False"},
                             {"PROMPT", prompt ? "True" : "False"},
                             {"OFFLINE", options.offline ? "True" : "False"},
                             {"STATEFUL", options.stateful ? "True" : "False"}});

  const int64_t frames = options.noFrames ? 0 : (options.total - options.cache) / 8;
  auto& inputs = model.description.inputs;
  auto& outputs = model.description.outputs;
  // The offline encoder's default width is one short of two blocks, so that a width one larger
  // (as the ML-program conversion tries) changes the number of blocks too.
  inputs = {options.offline
                ? arrayFeature("processed_signal", f32, {1, geometry.melFeatures, 15}, anyWidth(geometry.melFeatures))
                : arrayFeature("processed_signal", f32, {1, geometry.melFeatures, options.total}),
            arrayFeature("processed_signal_length", i32, {1})};
  // The offline encoder's frames follow the signal's width.
  outputs = {arrayFeature("encoded", f32, {1, geometry.encoderDim, frames},
                          options.offline ? anyWidth(geometry.encoderDim) : MLMultiArrayShapeConstraint{}),
             arrayFeature("encoded_len", i32, {1})};
  if (!options.offline) {
    inputs.push_back(arrayFeature("cache_last_time", cacheType, geometry.cacheTimeShape));
    inputs.push_back(arrayFeature("cache_last_channel_len", i32, {1}));
    outputs.push_back(arrayFeature("cache_last_time_next", cacheType, geometry.cacheTimeShape));
    outputs.push_back(arrayFeature("cache_last_channel_next_len", i32, {1}));
    if (options.stateful) {
      // A state is declared once, without an input and an output, and the script returns its new
      // value under the name it was read by.
      model.description.states = {stateFeature("cache_last_channel", cacheType, geometry.cacheChannelShape)};
    } else {
      inputs.push_back(arrayFeature("cache_last_channel", cacheType, geometry.cacheChannelShape));
      outputs.push_back(arrayFeature("cache_last_channel_next", cacheType, geometry.cacheChannelShape));
    }
  }
  if (prompt) inputs.push_back(arrayFeature("prompt_vector", f32, {1, geometry.numPrompts}));
  // Takes the dropped output out of the description as well, so that description and script agree
  // that it is missing.
  std::erase_if(outputs, [&](const MLFeatureDescription& feature) { return feature.name == options.dropOutput; });
  return model;
}

namespace {

// The decoder's output repeats the fed token in all hidden elements, which is how the joint learns
// what was said last. h_out counts the calls and c_out holds the fed token, so a test can tell
// from the states whether they were passed on, and in what order.
FixtureModel decoderModel(const Geometry& geometry, bool legacy, bool dropsCell) {
  FixtureModel model;
  model.name = "decoder";
  // With DROPS the cell state is left out once h_in has reached 2. From zero states the first two
  // calls see 0 and 1 and still return c_out; the third sees 2 and does not.
  model.source = withValues(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    fed = inputs["TOKEN"].float().reshape(1, 1, 1)
    h = inputs["h_in"]
    outputs: Dict[str, Tensor] = {"OUTPUT": fed.expand(1, HIDDEN, 1).contiguous(), "h_out": h + 1.0}
    if not (DROPS and float(h[0, 0, 0]) >= 2.0):
        outputs["c_out"] = torch.zeros_like(inputs["c_in"]) + fed
    return outputs
)",
                            {{"TOKEN", legacy ? "token" : "targets"},
                             {"OUTPUT", legacy ? "decoder_out" : "decoder"},
                             {"HIDDEN", std::to_string(geometry.decoderHidden)},
                             {"DROPS", dropsCell ? "True" : "False"}});
  const std::vector<int64_t> state{geometry.decoderLayers, 1, geometry.decoderHidden};
  model.description.inputs = {arrayFeature(legacy ? "token" : "targets", i32, {1, 1}),
                              arrayFeature(legacy ? "token_length" : "target_length", i32, {1}),
                              arrayFeature("h_in", f32, state), arrayFeature("c_in", f32, state)};
  auto cell = arrayFeature("c_out", f32, state);
  // The output has to be declared optional when the script may leave it out.
  cell.isOptional = dropsCell;
  model.description.outputs = {arrayFeature(legacy ? "decoder_out" : "decoder", f32, {1, geometry.decoderHidden, 1}),
                               arrayFeature("h_out", f32, state), cell};
  return model;
}

// The joint's answer as TorchScript: `answer` [1] from the frame's token and the fed one, in
// tensor operations, which a trace keeps.
std::string jointAnswer(JointBehaviour behaviour) {
  // Silence arrives here as token -1 and fails the `token >= 0` test in the last case, which turns
  // it into blank.
  switch (behaviour) {
    // Multiplying the token by zero keeps the answer tied to the input and in its shape, where a
    // bare constant would have neither.
    case JointBehaviour::alwaysBlank: return "    answer = token * 0.0 + BLANK\n";
    case JointBehaviour::neverBlank:
      // A spoken frame gives its token again however often it is asked, and a silent one gives 7,
      // so a decoding loop that waits for blank has to stop by a limit of its own.
      return "    answer = torch.where(token >= 0.0, token, torch.full_like(token, 7.0))\n";
    case JointBehaviour::tiedLogits:
    case JointBehaviour::speakable: break;
  }
  // A frame gives its token once: when the decoder has been fed that token, the answer becomes
  // blank and the loop can move on. For the same reason two neighbouring blocks with equal tokens
  // are heard as one while that token stays the fed one, so the double "l" of "hello" comes out
  // single.
  return "    answer = torch.where((token >= 0.0) & (token != fed), token, torch.full_like(token, BLANK))\n";
}

}  // namespace

FixtureModel decoderFixture(const Geometry& geometry, bool legacy) { return decoderModel(geometry, legacy, false); }

FixtureModel decoderDroppingCellFixture(const Geometry& geometry) { return decoderModel(geometry, false, true); }

// Returns the chosen id itself in place of logits. It reads element 0 of both inputs, where the
// encoder puts the frame's token and the decoder the fed one. No tie can show in an id, so
// tiedLogits acts like speakable here.
FixtureModel jointDecisionFixture(const Geometry& geometry, JointBehaviour behaviour) {
  FixtureModel model;
  model.name = "joint_decision";
  model.source = withValues(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = inputs["encoded"][:, :1, :].reshape(1)
    fed = inputs["decoder"][:, :1, :].reshape(1)
)" + jointAnswer(behaviour) + R"(    return {"token_id": answer.int().reshape(1, 1, 1)}
)",
                            {{"BLANK", std::to_string(kBlank)}});
  model.description.inputs = {arrayFeature("encoded", f32, {1, geometry.encoderDim, 1}),
                              arrayFeature("decoder", f32, {1, geometry.decoderHidden, 1})};
  model.description.outputs = {arrayFeature("token_id", i32, {1, 1, 1})};
  return model;
}

FixtureModel jointFixture(const Geometry& geometry, bool legacy, JointBehaviour behaviour) {
  FixtureModel model;
  model.name = "joint";
  std::string answer = jointAnswer(behaviour);
  // One-hot over kBlank + 1 columns, the last being blank. The ids are small whole numbers, so
  // comparing them as floats is exact.
  std::string logits = "    logits = (torch.arange(BLANK + 1).float() == answer).float().reshape(1, BLANK + 1)\n";
  if (behaviour == JointBehaviour::tiedLogits) {
    // Ids 5 and 9 share the top value whatever the inputs are: a search that keeps the first
    // maximum finds 5, one that keeps the last finds 9.
    logits = "    logits = torch.zeros([1, BLANK + 1])\n    logits[0, 9] = 2.0\n    logits[0, 5] = 2.0\n";
  }
  model.source = withValues(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = inputs["ENCODER"][:, :1, :].reshape(1)
    fed = inputs["decoder"][:, :1, :].reshape(1)
)" + answer + logits + R"(    return {"logits": logits}
)",
                            {{"ENCODER", legacy ? "encoder" : "encoded"}, {"BLANK", std::to_string(kBlank)}});
  model.description.inputs = {arrayFeature(legacy ? "encoder" : "encoded", f32, {1, geometry.encoderDim, 1}),
                              arrayFeature("decoder", f32, {1, geometry.decoderHidden, 1})};
  model.description.outputs = {arrayFeature("logits", f32, {1, kBlank + 1})};
  return model;
}

// The entries up to the switch are common to the layouts; the cases add what a reader needs to
// recognise a layout. A mel frame counts as 10 ms, so a chunk of 112 frames is given as 1120 ms.
std::string metadataJson(Layout layout) {
  const Geometry g = geometry(layout);
  nlohmann::json json = {{"mel_features", g.melFeatures},
                         {"chunk_mel_frames", g.chunkMelFrames},
                         {"shift_mel_frames", g.chunkMelFrames},
                         {"pre_encode_cache", g.preEncodeCache},
                         {"total_mel_frames", g.totalMelFrames},
                         {"encoder_dim", g.encoderDim},
                         {"decoder_hidden", g.decoderHidden},
                         {"decoder_layers", g.decoderLayers},
                         {"cache_channel_shape", g.cacheChannelShape},
                         {"cache_time_shape", g.cacheTimeShape},
                         {"chunk_ms", g.chunkMelFrames * 10},
                         {"vocab_size", kBlank},
                         {"blank_idx", kBlank}};
  const auto signalShape = nlohmann::json::array({1, g.melFeatures, g.totalMelFrames});
  switch (layout) {
    case Layout::legacy:
    case Layout::legacyDefault: break;
    case Layout::single: {
      // The 2560 samples repeat the fixed length that writeModelSet() gives the preprocessor of
      // this layout; the two have to change together.
      json["shapes"] = {{"processed_signal_step", signalShape}, {"audio_signal", {1, 2560}}};
      json["coreml"] = {{"components", {{"encoder", "encoder.mlmodelc"}}}, {"encoder_cache_io", "fp16"}};
      json["runtime_prompt"] = true;
      json["num_prompts"] = g.numPrompts;
      json["target_lang"] = "en";
      nlohmann::json dictionary = nlohmann::json::object();
      int index = 0;
      for (const char* language : kLanguages) dictionary[language] = index++;
      json["prompt_dictionary"] = dictionary;
      break;
    }
    case Layout::split:
      // The file endings must match how writeModelSet() stores the models: the first encoder as a
      // compiled bundle, the step encoder as a package.
      json["coreml"] = {{"components", {{"encoder_init", "encoder_init.mlmodelc"}, {"encoder_step", "encoder_step.mlpackage"}}}};
      json["init_total_mel_frames"] = g.initTotalMelFrames;
      json["step_total_mel_frames"] = g.totalMelFrames;
      // Whole-audio chunks: the first from frame 0, each later one starting at the cache
      // region in front of its new frames.
      json["streaming"] = {{"pre_encode_cache_size", {g.initPreEncodeCache, g.preEncodeCache}},
                           {"shift_size", {g.chunkMelFrames - g.preEncodeCache, g.chunkMelFrames}}};
      break;
    case Layout::offline: json["model_layout"] = "offline_encoder"; break;
    case Layout::stateful:
      json["shapes"] = {{"processed_signal_step", signalShape}};
      json["coreml"] = {{"components", {{"encoder", "encoder.mlpackage"}}}, {"encoder_stateful", true}};
      break;
  }
  return json.dump(2);
}

// Puts together the files that make up a layout, with a mix of compiled bundles and packages so
// that both forms are loaded. The encoder options take their sizes from the geometry that
// metadataJson() also reads.
void writeModelSet(const fs::path& folder, Layout layout) {
  const Geometry g = geometry(layout);
  fs::create_directories(folder);
  EncoderOptions step;
  step.cache = g.preEncodeCache;
  step.total = g.totalMelFrames;
  switch (layout) {
    case Layout::legacy:
    case Layout::legacyDefault:
      writeModelBundle(folder, preprocessorFixture(g, true));
      // The legacy layout keeps its encoder in a subfolder of its own, as writeRealGeometrySet()
      // does for the legacy interface.
      writeModelBundle(folder / "encoder", legacyEncoderFixture(g));
      writeModelBundle(folder, decoderFixture(g, true));
      writeModelBundle(folder, jointFixture(g, true));
      break;
    // The one layout that holds both joint models, the one with logits and the one with the
    // decision.
    case Layout::single:
      writeModelBundle(folder, preprocessorFixture(g, false, 2560));
      writeModelBundle(folder, encoderFixture(g, step));
      writeModelPackage(folder, decoderFixture(g));
      writeModelBundle(folder, jointFixture(g));
      writeModelBundle(folder, jointDecisionFixture(g));
      break;
    case Layout::split: {
      // The two encoders differ in name, cache region and width but share the cache shapes, so the
      // caches returned by the first can be fed to the second.
      EncoderOptions init;
      init.name = "encoder_init";
      init.cache = g.initPreEncodeCache;
      init.total = g.initTotalMelFrames;
      step.name = "encoder_step";
      writeModelBundle(folder, preprocessorFixture(g, false));
      writeModelBundle(folder, encoderFixture(g, init));
      writeModelPackage(folder, encoderFixture(g, step));
      writeModelBundle(folder, decoderFixture(g));
      writeModelBundle(folder, jointDecisionFixture(g));
      break;
    }
    case Layout::offline: {
      EncoderOptions offline;
      offline.offline = true;
      writeModelBundle(folder, preprocessorFixture(g, false));
      writeModelBundle(folder, encoderFixture(g, offline));
      writeModelBundle(folder, decoderFixture(g));
      writeModelBundle(folder, jointFixture(g));
      break;
    }
    case Layout::stateful:
      step.stateful = true;
      writeModelBundle(folder, preprocessorFixture(g, false));
      writeModelPackage(folder, encoderFixture(g, step));
      writeModelBundle(folder, decoderFixture(g));
      writeModelBundle(folder, jointDecisionFixture(g));
      break;
  }
  writeText(folder / "tokenizer.json", tokenizerJson());
  // legacyDefault is the set without metadata, so its sizes have to be known in some other way;
  // geometry() therefore spells them out in full.
  if (layout != Layout::legacyDefault) writeText(folder / "metadata.json", metadataJson(layout));
}

namespace {

// These constants size the weights, while the scripts below write 24, 1024 and 640 as literals.
// Both have to agree with the legacyDefault geometry, from which the feature shapes are taken.
constexpr int64_t kRealLayers = 24;
constexpr int64_t kRealWidth = 1024;
constexpr int64_t kRealHidden = 640;
constexpr int64_t kRealRank = 128;

}  // namespace

// Takes names and shapes from the speakable preprocessor and replaces its script and weights. The
// fixed seed gives the same weights on every run with the same generator, and dividing by the root
// of 160 keeps the size of a projected value near that of the samples. The 1e-5 in the script
// keeps silence finite: log(1e-5) is about -11.5.
FixtureModel realPreprocessor(bool legacy) {
  torch::manual_seed(160);
  FixtureModel model = preprocessorFixture(geometry(Layout::legacyDefault), legacy);
  model.parameters = {{"w_mel", torch::randn({160, 128}) / std::sqrt(160.0)}};
  model.source = withValues(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["AUDIO"]
    n = audio.size(1)
    frames = (n + 159) // 160
    pad = frames * 160 - n
    audio = torch.cat([audio, torch.zeros([1, pad])], 1)
    mel = torch.log(torch.mm(audio.reshape(frames, 160), self.w_mel).abs() + 1e-5).t().unsqueeze(0).contiguous()
    length = torch.clamp(torch.div(inputs["audio_length"].long() + 159, 160, rounding_mode="floor"), max=frames).int()
    outputs: Dict[str, Tensor] = {"MEL": mel}
    if not LEGACY:
        outputs["processed_signal_length"] = length
    return outputs
)",
                            {{"AUDIO", legacy ? "audio" : "audio_signal"},
                             {"MEL", legacy ? "mel" : "processed_signal"},
                             {"LEGACY", legacy ? "True" : "False"}});
  return model;
}

// Runs 24 layers in which the frames are joined to their cached past and pass through two narrow
// matrix products. The 70 cached rows and 14 new ones make 84, of which the last 70 become the
// next cache; the time cache likewise keeps the last 8 of 22 columns. The tanh bounds the values,
// so they cannot grow from layer to layer or from call to call.
FixtureModel realEncoder(bool legacy) {
  torch::manual_seed(1024);
  const Geometry g = geometry(Layout::legacyDefault);
  FixtureModel model;
  EncoderOptions options;
  options.cache = g.preEncodeCache;
  options.total = g.totalMelFrames;
  if (legacy) {
    model = legacyEncoderFixture(g);
  } else {
    model = encoderFixture(g, options);
  }
  model.parameters = {
      {"w_in", torch::randn({128 * 8, kRealWidth}) / std::sqrt(128.0 * 8)},
      {"w_down", torch::randn({kRealLayers, kRealWidth, kRealRank}) / std::sqrt(static_cast<double>(kRealWidth))},
      {"w_up", torch::randn({kRealLayers, kRealRank, kRealWidth}) / std::sqrt(static_cast<double>(kRealRank))},
  };
  // The cache length grows by 14 a call and stops at 70, which it reaches on the fifth call from
  // zero. In the table below the *_OUT keys must stay before CHANNEL, TIME and LEN, which are
  // parts of them.
  model.source = withValues(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["MEL"][0]
    frames = (mel.size(1) - 9) // 8
    x = mel[:, 9:9 + frames * 8].reshape(128, frames, 8).permute(1, 0, 2).reshape(frames, 1024)
    h = torch.mm(x, self.w_in)
    channel = inputs["CHANNEL"]
    time = inputs["TIME"]
    channels: List[Tensor] = []
    times: List[Tensor] = []
    for layer in range(24):
        context = torch.cat([channel[0, layer], h], 0)
        mixed = torch.mm(torch.mm(context, self.w_down[layer]), self.w_up[layer])
        h = torch.tanh(mixed[mixed.size(0) - frames:])
        channels.append(context[context.size(0) - 70:])
        both = torch.cat([time[0, layer], h.t()], 1)
        times.append(both[:, both.size(1) - 8:])
    outputs: Dict[str, Tensor] = {"encoded": h.t().unsqueeze(0).contiguous(),
                                  "CHANNEL_OUT": torch.stack(channels, 0).unsqueeze(0),
                                  "TIME_OUT": torch.stack(times, 0).unsqueeze(0),
                                  "LEN_OUT": torch.clamp(inputs["LEN"] + frames, max=70)}
    if not LEGACY:
        outputs["encoded_len"] = torch.full([1], frames).int()
    return outputs
)",
                            {{"MEL", legacy ? "mel" : "processed_signal"},
                             {"CHANNEL_OUT", legacy ? "cache_channel_out" : "cache_last_channel_next"},
                             {"TIME_OUT", legacy ? "cache_time_out" : "cache_last_time_next"},
                             {"LEN_OUT", legacy ? "cache_len_out" : "cache_last_channel_next_len"},
                             {"CHANNEL", legacy ? "cache_channel" : "cache_last_channel"},
                             {"TIME", legacy ? "cache_time" : "cache_last_time"},
                             {"LEN", legacy ? "cache_len" : "cache_last_channel_len"},
                             {"LEGACY", legacy ? "True" : "False"}});
  return model;
}

// A two-layer LSTM on random weights. The weight matrices have 4 × 640 rows for the three gates
// and the candidate value of an LSTM cell, and one zero bias serves both bias arguments of both
// layers. The embedding has a row more than the vocabulary, so that the blank id can be fed as
// well.
FixtureModel realDecoder(bool legacy) {
  torch::manual_seed(640);
  const double scale = 1.0 / std::sqrt(static_cast<double>(kRealHidden));
  FixtureModel model = decoderFixture(geometry(Layout::legacyDefault), legacy);
  model.parameters = {
      {"embedding", torch::randn({kBlank + 1, kRealHidden}) * 0.5},
      {"w_ih0", torch::randn({4 * kRealHidden, kRealHidden}) * scale},
      {"w_hh0", torch::randn({4 * kRealHidden, kRealHidden}) * scale},
      {"w_ih1", torch::randn({4 * kRealHidden, kRealHidden}) * scale},
      {"w_hh1", torch::randn({4 * kRealHidden, kRealHidden}) * scale},
      {"bias", torch::zeros({4 * kRealHidden})},
  };
  model.source = withValues(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = torch.embedding(self.embedding, inputs["TOKEN"].long().reshape(1))
    h = inputs["h_in"]
    c = inputs["c_in"]
    h0, c0 = torch.lstm_cell(x, [h[0], c[0]], self.w_ih0, self.w_hh0, self.bias, self.bias)
    h1, c1 = torch.lstm_cell(h0, [h[1], c[1]], self.w_ih1, self.w_hh1, self.bias, self.bias)
    return {"OUTPUT": h1.unsqueeze(2), "h_out": torch.stack([h0, h1], 0), "c_out": torch.stack([c0, c1], 0)}
)",
                            {{"TOKEN", legacy ? "token" : "targets"}, {"OUTPUT", legacy ? "decoder_out" : "decoder"}});
  return model;
}

// With `decision` the model returns the id under the newer input name; without it, it returns
// logits under the legacy name, so the two forms cannot be mixed.
FixtureModel realJoint(bool decision) {
  torch::manual_seed(1025);
  auto bias = torch::zeros({kBlank + 1});
  // Lifts blank above the other ids. With random weights alone it would be one candidate among
  // kBlank + 1 and would seldom win, so decoding would hardly ever leave a frame by blank.
  bias[kBlank] = 3.0;
  const Geometry g = geometry(Layout::legacyDefault);
  FixtureModel model = decision ? jointDecisionFixture(g) : jointFixture(g, true);
  model.parameters = {
      {"w_enc", torch::randn({kRealWidth, kRealHidden}) / std::sqrt(static_cast<double>(kRealWidth))},
      {"w_dec", torch::randn({kRealHidden, kRealHidden}) / std::sqrt(static_cast<double>(kRealHidden))},
      {"w_out", torch::randn({kRealHidden, kBlank + 1}) / std::sqrt(static_cast<double>(kRealHidden))},
      {"b_out", bias},
  };
  model.source = withValues(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    enc = inputs["ENCODER"].reshape(1, 1024)
    dec = inputs["decoder"].reshape(1, 640)
    hidden = torch.relu(torch.mm(enc, self.w_enc) + torch.mm(dec, self.w_dec))
    logits = torch.addmm(self.b_out, hidden, self.w_out)
    if DECISION:
        return {"token_id": torch.argmax(logits, 1).int().reshape(1, 1, 1)}
    return {"logits": logits}
)",
                            {{"ENCODER", decision ? "encoded" : "encoder"}, {"DECISION", decision ? "True" : "False"}});
  return model;
}

// The legacy set gets an encoder subfolder, a joint with logits and no metadata; the other gets a
// decision joint and a short metadata file. The literal sizes in that file repeat the
// legacyDefault geometry.
void writeRealGeometrySet(const fs::path& folder, bool legacy) {
  fs::create_directories(folder);
  writeModelBundle(folder, realPreprocessor(legacy));
  writeModelBundle(legacy ? folder / "encoder" : folder, realEncoder(legacy));
  writeModelBundle(folder, realDecoder(legacy));
  writeModelBundle(folder, realJoint(!legacy));
  writeText(folder / "tokenizer.json", tokenizerJson());
  if (!legacy) {
    nlohmann::json json = {{"shapes", {{"processed_signal_step", {1, 128, 121}}}},
                           {"coreml", {{"components", {{"encoder", "encoder.mlmodelc"}}}}},
                           {"chunk_mel_frames", 112}};
    writeText(folder / "metadata.json", json.dump(2));
  }
}

// Returns recipes and writes nothing itself; a set is made when its function is called with a
// folder.
std::vector<FixtureSet> fixtureSets() {
  std::vector<FixtureSet> sets;
  for (const Layout layout : {Layout::legacy, Layout::legacyDefault, Layout::single, Layout::split, Layout::offline,
                              Layout::stateful}) {
    sets.push_back({setName(layout), "Speakable Nemotron set: " + setName(layout).substr(9) + " layout",
                    [layout](const fs::path& folder) { writeModelSet(folder, layout); }});
  }
  sets.push_back({"nemotron-real-geometry", "1120 ms geometry with real matrix products, single encoder, for benchmarks",
                  [](const fs::path& folder) { writeRealGeometrySet(folder, false); }});
  sets.push_back({"nemotron-real-geometry-legacy", "The same with the legacy interface",
                  [](const fs::path& folder) { writeRealGeometrySet(folder, true); }});
  return sets;
}

}  // namespace sonmark::testing::nemotron
