/*
 * Drives the streaming recogniser with generated tones and silence, using small model sets written
 * to temporary folders. Audio is queued with appendAudio, processBufferedAudio runs the whole
 * chunks in the queue, and finish pads what is left and returns the text. The tests follow the
 * sample counts, the state tensors handed from chunk to chunk, the callbacks and the silence
 * debounce that confirms an end of utterance. A second group loads models through a local hub, and
 * the last test feeds 48 kHz stereo through the engine interface.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Streaming/StreamingEouAsrManager.h"
#include "Support/Fixtures/ASR/ParakeetEouFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace eou = testing::eou;
using Size = StreamingChunkSize;

// Made before any test changes TMPDIR, so it outlives every test's private environment.
testing::TemporaryDirectory modelSetRoot;

// One speakable model set per chunk size, written once per process.
const fs::path& modelSet(Size size) {
  const auto& root = modelSetRoot;
  static std::mutex mutex;
  static std::map<int, fs::path> folders;
  // The lock is held while the set is written, so a second caller cannot get the folder before its
  // files are complete.
  std::lock_guard lock(mutex);
  auto [it, inserted] = folders.try_emplace(static_cast<int>(Size::Value(size)), root.path() / size.modelSubdirectory());
  if (inserted) eou::writeModelSet(it->second, {size});
  return it->second;
}

// Records every callback.
struct Transcripts {
  std::mutex mutex;
  std::vector<std::string> partial;
  std::vector<std::string> endOfUtterance;

  void attach(StreamingEouAsrManager& manager) {
    manager.setPartialCallback([this](const std::string& text) {
      std::lock_guard lock(mutex);
      partial.push_back(text);
    });
    manager.setEouCallback([this](const std::string& text) {
      std::lock_guard lock(mutex);
      endOfUtterance.push_back(text);
    });
  }
};

class StreamingEouAsrManagerTest : public ::testing::Test {
 protected:
  // Builds a manager on the shared model set for the size. The default debounce of 1280 ms is what
  // the expected chunk numbers below are worked out from.
  std::unique_ptr<StreamingEouAsrManager> loaded(Size size, int64_t debounceMs = 1280, bool debug = false) {
    auto manager = std::make_unique<StreamingEouAsrManager>(MLModelConfiguration{}, size, debounceMs, debug);
    manager->loadModels(modelSet(size));
    return manager;
  }
  // 16 kHz mono samples, queued as they are.
  static void queue(StreamingEouAsrManager& manager, const std::vector<float>& samples) {
    manager.appendAudio(*eou::pcmBuffer(samples, 16000, 1));
  }
  static std::vector<float> silence(int64_t samples) { return std::vector<float>(static_cast<std::size_t>(samples)); }

  // The chunk (counted from 1) on which the end of utterance is confirmed when silence comes one
  // chunk at a time; 0 when it never comes.
  static int64_t confirmationChunk(StreamingEouAsrManager& manager, Transcripts& transcripts, int64_t limit) {
    const Size size = manager.chunkSize();
    const std::size_t before = transcripts.endOfUtterance.size();
    // Queues the overlap first, so that each further shift completes exactly one chunk. For 160 ms
    // that is 1280 samples now and 1280 per step, which makes 2560 on the first step. For 1280 ms
    // chunk and shift are equal and the overlap is empty.
    queue(manager, silence(size.chunkSamples() - size.shiftSamples()));
    for (int64_t chunk = 1; chunk <= limit; ++chunk) {
      queue(manager, silence(size.shiftSamples()));
      manager.processBufferedAudio();
      std::lock_guard lock(transcripts.mutex);
      // Compares with the count at entry, so the helper can be used again after reset() on a
      // recorder that already holds earlier reports.
      if (transcripts.endOfUtterance.size() > before) return chunk;
    }
    return 0;
  }

  testing::ScopedLogCapture log;
};

TEST_F(StreamingEouAsrManagerTest, TheChunkLoopRunsWholeChunksAndKeepsTheOverlap) {
  struct Case {
    Size size;
    int64_t queued;
    int64_t chunks;
    std::size_t left;
  };
  // A chunk runs only when a full one is queued, and then just the shift is removed. For 320 ms a
  // chunk is 10080 samples and the shift 5120: 20000 goes to 14880 and then to 9760, which is too
  // short for a third chunk. One sample under 2560 runs nothing.
  for (const Case& c : {Case{Size::ms160, 2559, 0, 2559}, Case{Size::ms160, 2560, 1, 1280},
                        Case{Size::ms1280, 40960, 2, 0}, Case{Size::ms320, 20000, 2, 9760}}) {
    auto manager = loaded(c.size);
    EXPECT_EQ(manager->process(*eou::pcmBuffer(silence(c.queued), 16000, 1)), "");
    EXPECT_EQ(manager->processedChunks(), c.chunks) << c.size.durationMs() << " ms, " << c.queued;
    EXPECT_EQ(manager->bufferedSampleCount(), c.left) << c.size.durationMs() << " ms, " << c.queued;
  }
}

TEST_F(StreamingEouAsrManagerTest, EndOfUtteranceIsConfirmedOnceAfterTheDebounce) {
  // The first silent chunk starts the run, and the following shifts have to add up to 1280 ms.
  // With 80 ms shifts that takes 16 more chunks (17), with 320 ms four more (5), with 1280 ms one
  // more (2).
  for (const auto& [size, expected] : {std::pair<Size, int64_t>{Size::ms160, 17}, {Size::ms320, 5}, {Size::ms1280, 2}}) {
    auto manager = loaded(size);
    Transcripts transcripts;
    transcripts.attach(*manager);
    EXPECT_EQ(confirmationChunk(*manager, transcripts, 40), expected) << size.durationMs();
    EXPECT_TRUE(manager->eouDetected());
    // Before any token the callback gets the empty text.
    EXPECT_EQ(transcripts.endOfUtterance, std::vector<std::string>{""});
    // The log counts chunks from 0, hence expected - 1. For 160 ms it reads chunk 16 after 16 *
    // 1280 / 16 = 1280 ms.
    EXPECT_TRUE(log.sink().contains("EOU confirmed at chunk " + std::to_string(expected - 1) + " after " +
                                    std::to_string((expected - 1) * size.shiftSamples() / 16) + "ms silence"));

    // Further silence neither logs nor calls back until reset().
    log.sink().clear();
    queue(*manager, silence(4 * size.chunkSamples()));
    manager->processBufferedAudio();
    EXPECT_EQ(transcripts.endOfUtterance.size(), 1u);
    EXPECT_FALSE(log.sink().contains("EOU confirmed"));

    manager->reset();
    EXPECT_FALSE(manager->eouDetected());
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(confirmationChunk(*manager, transcripts, 40), expected) << size.durationMs();
    EXPECT_EQ(transcripts.endOfUtterance.size(), 2u);
  }
}

// Without the token in the second chunk, that chunk would complete 1280 ms of silence and confirm.
// The token discards the run, so the third chunk only starts a new one and the fourth confirms it.
TEST_F(StreamingEouAsrManagerTest, TokensRestartTheDebounce) {
  auto manager = loaded(Size::ms1280);
  Transcripts transcripts;
  transcripts.attach(*manager);
  // One silent chunk starts the run; a chunk with a tone and then silence reports end of
  // utterance with a token, which ends the run; two more silent chunks confirm it.
  queue(*manager, silence(20480));
  queue(*manager, eou::speak({64}, 2560, 20480 - 2560));
  manager->processBufferedAudio();
  EXPECT_TRUE(transcripts.endOfUtterance.empty());
  queue(*manager, silence(20480));
  manager->processBufferedAudio();
  EXPECT_TRUE(transcripts.endOfUtterance.empty());
  queue(*manager, silence(20480));
  manager->processBufferedAudio();
  EXPECT_EQ(transcripts.endOfUtterance, std::vector<std::string>{"w64"});
  EXPECT_EQ(transcripts.partial, std::vector<std::string>{"w64"});
}

TEST_F(StreamingEouAsrManagerTest, PartialTextsGrowAndFinishReturnsTheTranscript) {
  auto manager = loaded(Size::ms160);
  Transcripts transcripts;
  transcripts.attach(*manager);
  // The 7680 samples give five chunks, since each step moves on by 1280, yet only three partial
  // texts are expected: a chunk that adds no token makes no call. 1280 samples of overlap stay
  // queued.
  queue(*manager, eou::speak({60, 70, 80}, 2560));
  manager->processBufferedAudio();
  EXPECT_EQ(transcripts.partial, (std::vector<std::string>{"w60", "w60 w70", "w60 w70 w80"}));
  EXPECT_EQ(manager->getPartialTranscript(), "w60 w70 w80");

  // Silent chunks call no partial callback.
  queue(*manager, silence(5120));
  manager->processBufferedAudio();
  EXPECT_EQ(transcripts.partial.size(), 3u);

  // 100 samples become one padded chunk; the buffer and the token list are emptied.
  queue(*manager, eou::speak({90}, 100));
  manager->processBufferedAudio();
  const int64_t before = manager->processedChunks();
  EXPECT_EQ(manager->finish(), "w60 w70 w80");
  EXPECT_EQ(manager->processedChunks(), before + 1);
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);
  EXPECT_EQ(manager->getPartialTranscript(), "");
  // The first call emptied the queue and the tokens, so a second one has no text left to return.
  EXPECT_EQ(manager->finish(), "");
}

TEST_F(StreamingEouAsrManagerTest, FinishRecognisesEveryQueuedChunk) {
  // Five chunks appended without processing: all of them are run, not only the first.
  auto manager = loaded(Size::ms1280);
  queue(*manager, eou::speak({50, 60, 70, 80, 90}, 20480));
  EXPECT_EQ(manager->finish(), "w50 w60 w70 w80 w90");
  // Five full chunks use up the queue exactly, so no padded chunk follows them.
  EXPECT_EQ(manager->processedChunks(), 5);

  // With less than a chunk queued it runs one padded chunk, as before.
  queue(*manager, eou::speak({100}, 3000));
  EXPECT_EQ(manager->finish(), "w100");
  // finish() clears the text but not the chunk counter, which goes on from 5; reset() is what sets
  // it back to 0.
  EXPECT_EQ(manager->processedChunks(), 6);
}

TEST_F(StreamingEouAsrManagerTest, WithoutModelsChunksFailAndShortQueuesDoNot) {
  StreamingEouAsrManager manager(MLModelConfiguration{}, Size::ms160);
  // 100 samples do not make a chunk, so the models are never needed and the call returns quietly.
  // The next 2560 samples complete one, and that is when their absence is reported.
  queue(manager, silence(100));
  manager.processBufferedAudio();
  queue(manager, silence(2560));
  try {
    manager.processBufferedAudio();
    ADD_FAILURE() << "expected notInitialized";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }
  // The failing chunk is not taken from the queue: 100 + 2560 samples are still there.
  EXPECT_EQ(manager.bufferedSampleCount(), 2660u);
  EXPECT_EQ(manager.getPartialTranscript(), "");

  StreamingEouAsrManager empty(MLModelConfiguration{}, Size::ms160);
  EXPECT_EQ(empty.finish(), "");
}

TEST_F(StreamingEouAsrManagerTest, AMissingEncoderOutputFailsAfterTheStateRolled) {
  testing::TemporaryDirectory folder;
  eou::writeModelSet(folder.path(), {Size::ms160});
  // Replaces only the encoder in an otherwise complete set, so loading succeeds and the error
  // first shows when a chunk runs.
  writeModelBundle(folder.path(), eou::encoderWithoutOutputFixture(Size::ms160));
  StreamingEouAsrManager manager(MLModelConfiguration{}, Size::ms160);
  manager.loadModels(folder.path());
  queue(manager, silence(2560));
  try {
    manager.processBufferedAudio();
    ADD_FAILURE() << "expected processingFailed";
  } catch (const ASRError& error) {
    EXPECT_EQ(std::string(error.what()), "ASR processing failed: Missing encoder output");
  }
  // The new caches are taken over before the encoder output is looked up, so they have advanced by
  // one step. The samples and the chunk count change only after a chunk has succeeded, and so stay
  // as they were.
  const auto states = manager.encoderStates();
  EXPECT_FLOAT_EQ(states.preCache->floatAt(0), 1.0f);
  EXPECT_FLOAT_EQ(states.cacheLastChannel->floatAt(0), 1.0f);
  EXPECT_FLOAT_EQ(states.cacheLastTime->floatAt(0), 1.0f);
  EXPECT_EQ(states.cacheLastChannelLen->int32At(0), 1);
  EXPECT_EQ(manager.bufferedSampleCount(), 2560u);
  EXPECT_EQ(manager.processedChunks(), 0);
}

TEST_F(StreamingEouAsrManagerTest, StateTensorsAreHandedOnAndResetToZero) {
  auto manager = loaded(Size::ms320);
  const auto fresh = manager->encoderStates();
  EXPECT_EQ(fresh.preCache->shape(), (std::vector<int64_t>{1, 128, 9}));
  EXPECT_EQ(fresh.cacheLastChannel->shape(), (std::vector<int64_t>{17, 1, 70, 512}));
  EXPECT_EQ(fresh.cacheLastTime->shape(), (std::vector<int64_t>{17, 1, 512, 8}));
  EXPECT_EQ(fresh.cacheLastChannelLen->dataType(), MLMultiArrayDataType::int32);
  // 10080 samples make the first chunk and each further 5120 one more, three in total. The fixture
  // encoder adds one to its caches per chunk, so a value of 3 shows that each chunk received the
  // state left by the one before.
  queue(*manager, silence(10080 + 2 * 5120));
  manager->processBufferedAudio();
  EXPECT_EQ(manager->processedChunks(), 3);
  EXPECT_EQ(manager->encoderStates().cacheLastChannelLen->int32At(0), 3);
  EXPECT_FLOAT_EQ(manager->encoderStates().cacheLastTime->floatAt(100), 3.0f);
  manager->reset();
  EXPECT_EQ(manager->encoderStates().cacheLastChannelLen->int32At(0), 0);
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);
}

// A load has to be all or nothing. The first attempt breaks off at a missing model, the second
// only after the models, at the vocabulary; in both cases the manager must go on recognising with
// the set it had.
TEST_F(StreamingEouAsrManagerTest, AFailedReloadKeepsTheLoadedSet) {
  auto manager = loaded(Size::ms160);
  testing::TemporaryDirectory broken;
  eou::writeModelSet(broken.path(), {Size::ms160});
  fs::remove_all(broken.path() / "joint_decision.mlmodelc");
  EXPECT_ANY_THROW(manager->loadModels(broken.path()));
  // Every model loads, then the vocabulary fails: nothing of the new set is taken.
  eou::writeModelSet(broken.path(), {Size::ms160});
  std::ofstream(broken.path() / "vocab.json") << "[]";
  EXPECT_ANY_THROW(manager->loadModels(broken.path()));

  queue(*manager, eou::speak({70}, 2560));
  EXPECT_EQ(manager->finish(), "w70");
}

TEST_F(StreamingEouAsrManagerTest, SilenceIsQueuedOnlyForSensibleDurations) {
  StreamingEouAsrManager manager(MLModelConfiguration{}, Size::ms160);
  manager.injectSilence(0.5);
  EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
  manager.injectSilence(0.00001);  // 0.16 samples: nothing
  EXPECT_EQ(manager.bufferedSampleCount(), 8000u);

  // Checked before the sample count is computed, because converting NaN, infinity or 1e300 to an
  // integer is undefined in C++. A negative time and one just over an hour are refused too. Each
  // refusal is logged and leaves the queue alone.
  for (const double seconds : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 3600.5}) {
    log.sink().clear();
    manager.injectSilence(seconds);
    EXPECT_EQ(manager.bufferedSampleCount(), 8000u) << seconds;
    EXPECT_TRUE(log.sink().contains("Ignoring silence")) << seconds;
  }
}

TEST_F(StreamingEouAsrManagerTest, NamesAndDebugFeatures) {
  EXPECT_EQ(StreamingEouAsrManager(MLModelConfiguration{}, Size::ms1280).displayName(), "Parakeet EOU 120M (1280ms)");
  // The name shows the real chunk length, not the one in the enumerator: 10080 samples at 16 kHz
  // are 630 ms.
  EXPECT_EQ(StreamingEouAsrManager(MLModelConfiguration{}, Size::ms320).displayName(), "Parakeet EOU 120M (630ms)");
  EXPECT_TRUE(log.sink().contains("Initialized with chunk size: 630ms, EOU debounce: 1280ms"));

  auto manager = loaded(Size::ms160, 1280, true);
  queue(*manager, silence(2560 + 1280));
  manager->processBufferedAudio();
  testing::TemporaryDirectory folder;
  const fs::path file = folder.path() / "features.json";
  manager->saveDebugFeatures(file);
  std::ifstream in(file);
  const auto json = nlohmann::json::parse(in);
  // 2560 + 1280 samples give two chunks, and each adds 128 * 17 = 2176 feature values to the dump,
  // 4352 together.
  EXPECT_EQ(json["count"], 2 * 128 * 17);
  EXPECT_EQ(json["mel_features"].size(), 2u * 128 * 17);
  EXPECT_TRUE(log.sink().contains("Dumped 4352 features to " + file.string()));
  EXPECT_THROW(manager->saveDebugFeatures(folder.path() / "missing" / "features.json"), FileError);
}

TEST_F(StreamingEouAsrManagerTest, CallbacksRunWithoutTheStateLock) {
  auto manager = loaded(Size::ms160);
  std::vector<std::string> seen;
  manager->setPartialCallback([&](const std::string& text) {
    // Queuing and reading from this thread and another must not wait for the running chunk.
    manager->appendAudio(*eou::pcmBuffer(silence(10), 16000, 1));
    // A second thread is needed to prove the point, since a lock that its owner may take again
    // would not block this one. If the state lock were held during the callback, join() would
    // never return.
    std::thread other([&] { seen.push_back(manager->getPartialTranscript() + "|" + text); });
    other.join();
  });
  queue(*manager, eou::speak({75}, 2560));
  manager->processBufferedAudio();
  EXPECT_EQ(seen, std::vector<std::string>{"w75|w75"});
  // The chunk removes its shift of 1280 from the 2560 queued samples, and the 10 samples added
  // inside the callback must survive that removal.
  EXPECT_EQ(manager->bufferedSampleCount(), 1280u + 10u);
}

class StreamingEouHubTest : public testing::HubTest {
 protected:
  static constexpr const char* kRepo = "Kestrane/parakeet-realtime-eou-120m-coreml";
  // The name occurs twice because the outer folder is the download root, the one named in the log
  // line, and the inner one belongs to the repository below it.
  fs::path defaultFolder() const {
    return Folders::applicationSupport() / "Sonmark" / "Models" / "parakeet-eou-streaming" /
           "parakeet-eou-streaming" / "160ms";
  }
};

TEST_F(StreamingEouHubTest, ACompleteCacheIsUsedWithoutARequest) {
  eou::writeModelSet(defaultFolder(), {Size::ms160});
  StreamingEouAsrManager manager(MLModelConfiguration{}, Size::ms160);
  StreamingAsrEngine& engine = manager;
  // Called through the base interface without arguments, so the manager has to find the default
  // folder by itself.
  engine.loadModels();
  EXPECT_EQ(hub.requests().size(), 0u);
  EXPECT_TRUE(log.sink().contains("Using cached Parakeet EOU models at " + defaultFolder().string()));
}

TEST_F(StreamingEouHubTest, AnIncompleteCacheIsDownloadedFirst) {
  // The hub offers only the 160 ms set, while the cache holds the same set with one model removed.
  // That one gap must be enough to start a download.
  eou::writeModelSet(hub.repoFolder(kRepo) / "160ms", {Size::ms160});
  eou::writeModelSet(defaultFolder(), {Size::ms160});
  fs::remove_all(defaultFolder() / "joint_decision.mlmodelc");
  testing::ProgressRecorder progress;
  StreamingEouAsrManager manager(MLModelConfiguration{}, Size::ms320);
  StreamingEouAsrManager manager160(MLModelConfiguration{}, Size::ms160);
  manager160.loadModelsFromHuggingFace(std::nullopt, MLModelConfiguration{MLComputeUnits::cpuOnly, false},
                                       progress.handler());
  EXPECT_GT(hub.fileRequestCount(), 0u);
  EXPECT_FALSE(progress.reports().empty());
  EXPECT_TRUE(fs::exists(defaultFolder() / "joint_decision.mlmodelc"));
  // The configuration passed to the load replaces the one given to the constructor.
  EXPECT_EQ(manager160.configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(log.sink().contains("Downloading Parakeet EOU models to " +
                                  (Folders::applicationSupport() / "Sonmark" / "Models" / "parakeet-eou-streaming")
                                      .string() +
                                  "..."));
  manager160.appendAudio(*eou::pcmBuffer(eou::speak({88}, 2560), 16000, 1));
  EXPECT_EQ(manager160.finish(), "w88");

  // An explicit root is used as it is; nothing served there fails the load.
  EXPECT_ANY_THROW(manager.loadModelsFromHuggingFace(environment.root() / "other"));
}

// Through the engine interface, with 48 kHz stereo buffers in pieces of uneven size.
TEST(StreamingEouEngineTest, ConvertedBuffersGiveGrowingTextsAndOneEndOfUtterance) {
  testing::ScopedLogCapture log;
  StreamingEouAsrManager manager(MLModelConfiguration{}, Size::ms160, 1280);
  manager.loadModels(modelSet(Size::ms160));
  Transcripts transcripts;
  transcripts.attach(manager);
  StreamingAsrEngine& engine = manager;

  const std::vector<int64_t> tokens{60, 72, 84, 96};
  // The lengths are three times the 16 kHz ones: each tone becomes 2560 samples after conversion
  // and the tail 32000, which is 2 s and so longer than the 1280 ms debounce.
  const auto audio = eou::speak(tokens, 3 * 2560, 3 * 32000, 48000);
  // The sizes are not multiples of a chunk or of each other, so chunk borders fall inside the
  // pieces and the result must not depend on how the audio was cut.
  const std::size_t pieces[] = {1000, 4801, 333, 9600, 7777};
  for (std::size_t at = 0, i = 0; at < audio.size(); ++i) {
    const std::size_t count = std::min(pieces[i % 5], audio.size() - at);
    const std::vector<float> piece(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                   audio.begin() + static_cast<std::ptrdiff_t>(at + count));
    engine.appendAudio(*eou::pcmBuffer(piece, 48000, 2));
    engine.processBufferedAudio();
    at += count;
  }
  EXPECT_EQ(transcripts.partial, (std::vector<std::string>{"w60", "w60 w72", "w60 w72 w84", "w60 w72 w84 w96"}));
  EXPECT_EQ(transcripts.endOfUtterance, std::vector<std::string>{"w60 w72 w84 w96"});
  // Confirming the end of an utterance does not clear the tokens, so finish() still returns the
  // full text.
  EXPECT_EQ(engine.finish(), "w60 w72 w84 w96");

  engine.reset();
  EXPECT_EQ(engine.getPartialTranscript(), "");
}

}  // namespace
}  // namespace sonmark
