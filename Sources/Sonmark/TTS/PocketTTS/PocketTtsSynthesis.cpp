/*
 * Turns text into speech, either as one finished WAV or as a stream of audio frames. Both forms
 * first gather the models, voice, text chunks and random generator from the store bound to the
 * calling thread, then run the same loop for each chunk: prefill a cache, then predict, decode and
 * emit frame by frame. The forms differ in where a frame goes: the whole form appends it to a
 * buffer, and the streaming form hands it to a consumer from a background task. Chunks must run in
 * order, because the Mimi state and the random generator carry on from one to the next.
 */
#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stop_token>
#include <system_error>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioWAV.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonmark {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr double kSampleRate = PocketTtsConstants::audioSampleRate;

// Each thread has its own binding, so a store bound on one thread is not seen on another. The
// streaming task never reads it: all it needs is collected beforehand.
thread_local std::shared_ptr<PocketTtsModelStore> boundStore;

std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Everything one synthesis call owns: its models, voice and chunks, and the generator and
// Mimi state that run on across chunks.
struct Generation {
  std::shared_ptr<const PocketTtsConstantsBundle> constants;
  PocketTtsVoiceData voice;
  std::vector<std::string> chunks;
  std::shared_ptr<MLModel> condModel;
  std::shared_ptr<MLModel> stepModel;
  std::shared_ptr<MLModel> flowModel;
  std::shared_ptr<MLModel> mimiModel;
  // Loaded once per synthesis and advanced by each decoded frame, so the audio of a chunk
  // continues from the end of the previous one.
  PocketTtsSynthesizer::MimiState mimiState;
  std::shared_ptr<MLMultiArray> bosEmb;
  // The zero seed is only a placeholder; prepare() replaces the generator before the first frame.
  SeededRNG rng{0};
  float temperature = PocketTtsConstants::temperature;
};

// Selects the log messages and decides whether a stop request is honoured.
enum class Mode { whole, streaming };

// The setup both forms share; `voiceName` empty means the caller's voice data is used.
Generation prepare(std::string_view text, const std::string* voiceName, const PocketTtsVoiceData* voiceData,
                   float temperature, std::optional<std::uint64_t> seed, Mode mode) {
  using Synth = PocketTtsSynthesizer;
  const auto store = Synth::currentModelStore();
  if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  std::string quoted(1, '\'');
  quoted.append(text).push_back('\'');
  if (mode == Mode::whole) {
    Synth::logger().info((voiceName ? "PocketTTS synthesizing: " : "PocketTTS synthesizing with custom voice: ") +
                         quoted);
  } else {
    Synth::logger().info((voiceName ? "PocketTTS streaming synthesis: " : "PocketTTS streaming synthesis with custom voice: ") +
                         quoted);
  }

  Generation generation;
  generation.temperature = temperature;
  generation.constants = store->constants();
  // One of the two pointers must be set: with no name, `voiceData` is dereferenced. The voice is
  // copied, so a stream can outlive the object the caller passed in.
  generation.voice = voiceName ? store->voiceData(*voiceName) : *voiceData;
  // Runs for named and caller-supplied voices alike, before the text is split and the decoder
  // state is read from disk.
  Synth::checkVoiceData(generation.voice);
  generation.chunks =
      Synth::chunkText(text, *generation.constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
  if (mode == Mode::whole) Synth::logger().info("Split into " + std::to_string(generation.chunks.size()) + " chunk(s)");

  // Held as shared pointers, so a running stream keeps its models even if the store is destroyed
  // meanwhile.
  generation.condModel = store->condStep();
  generation.stepModel = store->flowlmStep();
  generation.flowModel = store->flowDecoder();
  generation.mimiModel = store->mimiDecoder();
  const auto repository = store->repoDir();
  generation.mimiState = Synth::loadMimiInitialState(repository);
  generation.bosEmb = Synth::createBosEmbedding(generation.constants->bosEmbedding);
  generation.rng = SeededRNG(seed ? *seed : Synth::randomSeed());
  if (mode == Mode::streaming && voiceName) {
    Synth::logger().info("Streaming " + std::to_string(generation.chunks.size()) + " chunk(s)");
  }
  return generation;
}

// eosStep counts from the start of its own chunk, and stays empty when the frame cap or a stop
// request comes before the end of speech is detected.
struct ChunkOutcome {
  std::optional<int> eosStep;
  bool cancelled = false;
};

using FrameSink = std::function<void(std::vector<float>&& samples, int step)>;

// One chunk: prefill, then flow-LM step, flow decoding and Mimi decoding per frame until the
// end of speech plus the stop distance, or the frame cap.
ChunkOutcome generateChunk(Generation& generation, std::size_t index, Mode mode, const std::stop_token& stop,
                           const FrameSink& emit) {
  using Synth = PocketTtsSynthesizer;
  const std::string number = std::to_string(index + 1);
  const std::string prefix = mode == Mode::whole ? "Chunk " : "Stream chunk ";
  const auto& chunk = generation.chunks[index];
  const auto normalized = Synth::normalizeText(chunk);
  Synth::logger().info(prefix + number + "/" + std::to_string(generation.chunks.size()) + ": '" + normalized.text + "'");

  const auto tokens = generation.constants->tokenizer->encode(normalized.text);
  const auto embeddings = Synth::embedTokens(tokens, *generation.constants);
  const auto prefillStart = std::chrono::steady_clock::now();
  // The cache is made anew from the voice for each chunk, unlike the Mimi state, so the language
  // model does not see the text of earlier chunks.
  auto cache = Synth::prefillKVCache(generation.voice, embeddings, *generation.condModel);
  if (mode == Mode::whole) {
    Synth::logger().info("Chunk " + number + " prefill: " + twoDecimals(secondsSince(prefillStart)) + "s (" +
                         std::to_string(tokens.size()) + " tokens)");
  }

  // Bounds the loop when the end of speech is never detected. It counts the words of the chunk as
  // split, not of the normalised text.
  const int maxFrames = Synth::estimateMaxFrames(chunk);
  const int stopDistance = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
  // There is no previous latent at the first step, so a frame of NaN takes its place; each later
  // step receives the latent just generated.
  auto sequence = Synth::createNaNSequence();
  ChunkOutcome outcome;
  for (int step = 0; step < maxFrames; ++step) {
    // Tested before each frame, so a stop request takes effect after at most the frame in
    // progress.
    if (mode == Mode::streaming && stop.stop_requested()) {
      outcome.cancelled = true;
      return outcome;
    }
    const auto result = Synth::runFlowLMStep(sequence, generation.bosEmb, cache, *generation.stepModel);
    // Only the first crossing counts. If later ones moved eosStep, the stopping point would keep
    // shifting away.
    if (result.eosLogit > PocketTtsConstants::eosThreshold && !outcome.eosStep) {
      outcome.eosStep = step;
      Synth::logger().info(prefix + number + " EOS at step " + std::to_string(step));
    }
    // Keeps a tail of audio after the end of speech. With a stop distance of 4 and detection at
    // step 30, steps 30 to 33 still produce frames, and step 34 breaks off before it is decoded.
    if (outcome.eosStep && step >= *outcome.eosStep + stopDistance) break;

    const auto latent = Synth::flowDecode(*result.transformerOut, PocketTtsConstants::numLsdSteps,
                                          generation.temperature, *generation.flowModel, generation.rng);
    // Updates the Mimi state as well as producing samples, so this must run exactly once per
    // latent and in step order.
    emit(Synth::runMimiDecoder(latent, generation.mimiState, *generation.mimiModel), step);
    sequence = Synth::createSequenceFromLatent(latent);
    if (mode == Mode::whole && step % 20 == 0) Synth::logger().info("Chunk " + number + " step " + std::to_string(step) + "...");
  }
  // Catches a request that arrived during the last frame, after the test at the top of the loop.
  outcome.cancelled = mode == Mode::streaming && stop.stop_requested();
  return outcome;
}

// Appends the frames of all chunks to one buffer. The reported eosStep is that of the last chunk,
// counted within that chunk, and is empty if the last chunk ran to its frame cap. Text that yields
// no chunks gives zero frames.
PocketTtsSynthesizer::SynthesisResult synthesizeWhole(Generation generation, bool deEss) {
  using Synth = PocketTtsSynthesizer;
  const auto start = std::chrono::steady_clock::now();
  std::vector<float> samples;
  int frames = 0;
  std::optional<int> eosStep;
  for (std::size_t i = 0; i < generation.chunks.size(); ++i) {
    // The empty braces make a stop token with no source, which never reports a request.
    eosStep = generateChunk(generation, i, Mode::whole, {}, [&](std::vector<float>&& frame, int) {
                samples.insert(samples.end(), frame.begin(), frame.end());
                ++frames;
              }).eosStep;
  }
  Synth::logger().info("Generated " + std::to_string(frames) + " frames in " + twoDecimals(secondsSince(start)) + "s");
  // Alters the samples in place before the WAV is built, so the encoded audio and result.samples
  // carry the same processing.
  if (deEss) AudioPostProcessor::applyTtsPostProcessing(samples, static_cast<float>(kSampleRate), -3.0f, false);

  Synth::SynthesisResult result;
  result.audio = AudioWAV::data(samples, kSampleRate);
  // The duration has to be taken before the samples are moved into the result.
  Synth::logger().info("Audio duration: " + twoDecimals(static_cast<double>(samples.size()) / kSampleRate) + "s");
  result.samples = std::move(samples);
  result.frameCount = frames;
  result.eosStep = eosStep;
  return result;
}

// Runs inside the background task, where no caller could catch an exception, so a failure is
// passed to the consumer through finish(). A stop request ends the stream normally, without an
// error.
void generateStream(Generation& generation, const AsyncStream<PocketTtsSynthesizer::AudioFrame>::Continuation& continuation,
                    const std::stop_token& stop) {
  try {
    const int count = static_cast<int>(generation.chunks.size());
    for (int i = 0; i < count; ++i) {
      const auto outcome = generateChunk(generation, static_cast<std::size_t>(i), Mode::streaming, stop,
                                         [&](std::vector<float>&& samples, int step) {
                                           continuation.yield({std::move(samples), step, i, count});
                                         });
      if (outcome.cancelled || stop.stop_requested()) break;
    }
    continuation.finish();
  } catch (...) {
    continuation.finish(std::current_exception());
  }
}

// Connects the consumer to the generator: when the stream terminates, the callback requests a
// stop, which generateChunk notices before its next frame. The task shares ownership of the
// generation and the stop source, so both outlive this function. The token that the task itself
// supplies is ignored; only the stream's end stops the work.
AsyncStream<PocketTtsSynthesizer::AudioFrame> makeStream(Generation generation) {
  auto [stream, continuation] = AsyncStream<PocketTtsSynthesizer::AudioFrame>::makeStream();
  auto stop = std::make_shared<std::stop_source>();
  continuation.setOnTermination([stop](auto) { stop->request_stop(); });
  auto owned = std::make_shared<Generation>(std::move(generation));
  Task<void>::run([owned, continuation = continuation, stop](std::stop_token) {
    generateStream(*owned, continuation, stop->get_token());
  });
  return stream;
}

}  // namespace

// Binds a store for the lifetime of this object and remembers the one it displaces. Nested
// bindings unwind correctly when they are destroyed in reverse order on the thread that created
// them.
PocketTtsSynthesizer::ContextBinding::ContextBinding(std::shared_ptr<PocketTtsModelStore> store)
    : previous_(std::exchange(boundStore, std::move(store))) {}

PocketTtsSynthesizer::ContextBinding::~ContextBinding() { boundStore = std::move(previous_); }

std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::currentModelStore() { return boundStore; }

std::uint64_t PocketTtsSynthesizer::randomSeed() {
  std::uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t filled = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // until all eight are filled. If a call gave 5 bytes, the next would ask for 3 at offset 5.
  while (filled < sizeof seed) {
    const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return seed;
}

// Copies no more than the tensor can hold: surplus values are dropped, and a shorter vector fills
// only the front.
std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::createBosEmbedding(const std::vector<float>& values) {
  auto array = MLMultiArray::make({PocketTtsConstants::latentDim}, float32);
  std::copy_n(values.begin(), std::min<std::size_t>(values.size(), PocketTtsConstants::latentDim),
              array->float32Pointer());
  return array;
}

std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::createNaNSequence() {
  auto array = MLMultiArray::make({1, 1, PocketTtsConstants::latentDim}, float32);
  std::fill_n(array->float32Pointer(), PocketTtsConstants::latentDim, std::numeric_limits<float>::quiet_NaN());
  return array;
}

// Must keep the shape used by createNaNSequence, since both feed the same model input, one at the
// first step and the other afterwards.
std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::createSequenceFromLatent(const std::vector<float>& latent) {
  auto array = MLMultiArray::make({1, 1, PocketTtsConstants::latentDim}, float32);
  std::copy_n(latent.begin(), std::min<std::size_t>(latent.size(), PocketTtsConstants::latentDim),
              array->float32Pointer());
  return array;
}

// Allows 12.5 frames per word, plus two words of slack, rounded down: 10 words give 12 * 12.5 =
// 150 frames, 3 words give 62, and even text without words gets 25.
int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
  return static_cast<int>(static_cast<double>(words(text).size() + 2) * 12.5);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(std::string_view text, const std::string& voice,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss) {
  return synthesizeWhole(prepare(text, &voice, nullptr, temperature, seed, Mode::whole), deEss);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(std::string_view text,
                                                                       const PocketTtsVoiceData& voiceData,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss) {
  return synthesizeWhole(prepare(text, nullptr, &voiceData, temperature, seed, Mode::whole), deEss);
}

// Preparation runs on the calling thread before the stream is returned, so a missing store or an
// invalid voice throws here and does not surface in the stream. The store binding is no longer
// needed once this returns.
AsyncStream<PocketTtsSynthesizer::AudioFrame> PocketTtsSynthesizer::synthesizeStreaming(
    std::string_view text, const std::string& voice, float temperature, std::optional<std::uint64_t> seed) {
  return makeStream(prepare(text, &voice, nullptr, temperature, seed, Mode::streaming));
}

AsyncStream<PocketTtsSynthesizer::AudioFrame> PocketTtsSynthesizer::synthesizeStreaming(
    std::string_view text, const PocketTtsVoiceData& voiceData, float temperature, std::optional<std::uint64_t> seed) {
  return makeStream(prepare(text, nullptr, &voiceData, temperature, seed, Mode::streaming));
}

}  // namespace sonmark
