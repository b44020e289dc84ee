// PocketTTS on models of the real shapes (six caches [2, 1, 512, 16, 64], width 1024, 26 Mimi
// state tensors, a 125-frame voice). Per frame: 150 frames through synthesize against a bare
// replay of the same forward calls on the same tensors (goal: ratio at most 1.10). First audio:
// the first streamed frame of a three-chunk text against the whole synthesis of that text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/TestEnvironment.h"

namespace {

using namespace sonmark;
using Clock = std::chrono::steady_clock;
using Synth = PocketTtsSynthesizer;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both benchmarks share one store, written and loaded on the first call, before either timed loop
// starts. The folder is constructed before the store, so at exit it is destroyed after it.
std::shared_ptr<PocketTtsModelStore> realStore() {
  static testing::TemporaryDirectory folder;
  static std::shared_ptr<PocketTtsModelStore> store = [] {
    testing::pockettts::writeRealRepository(folder.path() / "Models" / "pocket-tts");
    auto loaded = std::make_shared<PocketTtsModelStore>(folder.path());
    loaded->loadIfNeeded();
    return loaded;
  }();
  return store;
}

// The forward calls of one synthesis and nothing else: prefill, then per frame one flow-LM
// step, eight flow-decoder steps and one Mimi decode, the outputs fed straight back in.
void replay(PocketTtsModelStore& store, const PocketTtsVoiceData& voice, std::size_t tokens, int frames) {
  auto cache = Synth::emptyKVCacheState();
  const auto constants = store.constants();
  // Every text token is replayed with the table's first 1024 floats, so the replay needs only a
  // token count, not the ids.
  std::vector<float> row(constants->textEmbedTable.begin(), constants->textEmbedTable.begin() + 1024);
  // The voice goes into the cache before the text. Frame f starts at float f * 1024, so a
  // 125-frame voice is read up to 125 * 1024 = 128000 floats.
  for (int f = 0; f < voice.promptLength; ++f) {
    Synth::runCondStep(Synth::createConditioningToken(voice.audioPrompt, static_cast<std::size_t>(f) * 1024, 1024), cache,
                       *store.condStep());
  }
  for (std::size_t t = 0; t < tokens; ++t) Synth::runCondStep(Synth::createConditioningToken(row, 0, 1024), cache, *store.condStep());

  auto mimi = Synth::loadMimiInitialState(store.repoDir());
  const auto bos = Synth::createBosEmbedding(constants->bosEmbedding);
  auto sequence = Synth::createNaNSequence();
  // These three arrays are made once and not written between calls, so every flow-decoder step
  // takes the same latent, s and t.
  const auto latent = MLMultiArray::make({1, 32}, MLMultiArrayDataType::float32);
  const auto s = MLMultiArray::make({1, 1}, MLMultiArrayDataType::float32);
  const auto t = MLMultiArray::make({1, 1}, MLMultiArrayDataType::float32);
  for (int frame = 0; frame < frames; ++frame) {
    const auto step = Synth::runFlowLMStep(sequence, bos, cache, *store.flowlmStep());
    // The flow decoder is given a flat [1, 1024] input, so the step's output is copied into a new
    // array of that shape.
    const auto flat = MLMultiArray::make({1, 1024}, MLMultiArrayDataType::float32);
    std::copy_n(step.transformerOut->float32Pointer(), 1024, flat->float32Pointer());
    const MLDictionaryFeatureProvider flowInputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"transformer_out", flat}, {"latent", latent}, {"s", s}, {"t", t}});
    for (int k = 0; k < 8; ++k) benchmark::DoNotOptimize(store.flowDecoder()->prediction(flowInputs));
    // This copies the map of shared pointers, not the tensor data. The copy is moved into the
    // provider below, while mimi.tensors has to last for the next frame.
    std::map<std::string, std::shared_ptr<MLMultiArray>> mimiInputs = mimi.tensors;
    mimiInputs["latent"] = latent;
    const auto outputs = store.mimiDecoder()->prediction(MLDictionaryFeatureProvider(std::move(mimiInputs)));
    benchmark::DoNotOptimize(outputs->multiArray("var_821"));
    mimi.tensors["upsample_partial"] = outputs->multiArray("var_82");
    // A constant latent replaces the NaN sequence after the first frame. No end-of-speech result
    // is looked at, so exactly `frames` frames run.
    sequence = Synth::createSequenceFromLatent(std::vector<float>(32, 0.1f));
  }
}

void BM_PocketTtsPerFrame(benchmark::State& state) {
  const auto store = realStore();
  const ScopedIntraOpThreads budget(1);
  const std::string text = "a b c d e f g h i j";  // one chunk, no end of speech: 150 frames
  const auto voice = store->voiceData("alba");
  const auto tokens = store->constants()->tokenizer->encode(Synth::normalizeText(text).text).size();
  for (auto _ : state) {
    auto start = Clock::now();
    const auto result = Synth::withModelStore(store, [&] { return Synth::synthesize(text, "alba", 0.7f, 1, false); });
    const double synthesis = since(start);
    start = Clock::now();
    // The replay runs as many frames as the synthesis produced. Its time also covers the voice and
    // text prefill and the loading of Mimi's initial state, so both per-frame figures carry a
    // share of fixed cost.
    replay(*store, voice, tokens, result.frameCount);
    const double bare = since(start);
    const double perFrame = synthesis / result.frameCount;
    state.counters["ms_per_frame"] = perFrame * 1e3;
    // A frame counts as 0.08 s of audio: 40 ms of work per frame gives 0.5, and values below 1 are
    // faster than real time.
    state.counters["rtf"] = perFrame / 0.08;
    state.counters["ratio"] = synthesis / bare;
    std::printf("PocketTTS: %d frames, %.2f ms per frame, real-time factor %.3f, bare replay %.2f ms per frame, "
                "ratio %.3f (goal <= 1.10)\n",
                result.frameCount, perFrame * 1e3, perFrame / 0.08, bare / result.frameCount * 1e3, synthesis / bare);
  }
}
// An iteration holds both the synthesis and its replay, so the framework's own time is their sum.
// The counters carry the separate figures, and each iteration overwrites them.
BENCHMARK(BM_PocketTtsPerFrame)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PocketTtsFirstAudio(benchmark::State& state) {
  const auto store = realStore();
  const ScopedIntraOpThreads budget(1);
  const std::string sentence = std::string(20, 'a') + " " + std::string(20, 'b') + ".";
  // Each sentence is 20 + 1 + 20 + 1 = 42 characters, so the text has 3 * 42 + 2 = 128.
  const std::string text = sentence + " " + sentence + " " + sentence;  // three chunks
  for (auto _ : state) {
    auto start = Clock::now();
    double first = 0;
    {
      // The first time is taken inside this block and the clock restarts after it, so destroying
      // the unfinished stream counts in neither measurement.
      auto stream = Synth::withModelStore(store, [&] { return Synth::synthesizeStreaming(text, "alba", 0.7f, 1); });
      benchmark::DoNotOptimize(stream.next());
      first = since(start);
    }
    start = Clock::now();
    const auto whole = Synth::withModelStore(store, [&] { return Synth::synthesize(text, "alba", 0.7f, 1, false); });
    const double total = since(start);
    state.counters["first_frame_s"] = first;
    state.counters["whole_s"] = total;
    state.counters["ratio"] = first / total;
    std::printf("PocketTTS: first streamed frame %.3f s, whole synthesis of %d frames %.3f s, ratio %.3f\n", first,
                whole.frameCount, total, first / total);
  }
}
BENCHMARK(BM_PocketTtsFirstAudio)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
