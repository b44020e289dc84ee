#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "NemotronTestSupport.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Folders.h"
#include "Support/Fixtures/ASR/ParakeetEouFixtures.h"
#include "Support/Observers/ForwardRecorder.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using namespace testing::nemotron;
using testing::FixtureModel;
using testing::eou::pcmBuffer;

// 16 kHz mono as a buffer the converter passes through unchanged.
std::shared_ptr<AudioPCMBuffer> mono16k(const std::vector<float>& samples) { return pcmBuffer(samples, 16000, 1); }

// The blocks of a text, with a silent block after each word, so that no token repeats.
std::vector<int64_t> blocksFor(const std::string& text) {
  std::vector<int64_t> blocks;
  for (const int64_t id : tokensForText(text)) {
    if (id > 100 && !blocks.empty()) blocks.push_back(-1);
    blocks.push_back(id);
  }
  blocks.push_back(-1);
  return blocks;
}

using NemotronStreamTest = VariantSetTest;

TEST_F(NemotronStreamTest, TheDefaultGeometryRunsWholeChunksAndFinishPadsTheRest) {
  auto recogniser = loadedManager(Layout::legacyDefault);
  std::vector<float> samples = speak(std::vector<int64_t>(32, 20));
  samples.resize(40000);
  testing::ForwardRecorder recorder({"audio"});
  EXPECT_EQ(recogniser->process(*mono16k(std::vector<float>(samples.begin(), samples.begin() + 10000))), "");
  EXPECT_EQ(recogniser->processedChunks(), 0);
  EXPECT_EQ(recogniser->process(*mono16k(std::vector<float>(samples.begin() + 10000, samples.end()))), "");
  EXPECT_EQ(recogniser->processedChunks(), 2);
  EXPECT_EQ(recogniser->bufferedSampleCount(), 4160u);

  recogniser->finish();
  EXPECT_EQ(recogniser->processedChunks(), 3);
  EXPECT_EQ(recogniser->bufferedSampleCount(), 0u);
  const auto calls = recorder.calls("audio");
  ASSERT_EQ(calls.size(), 3u);
  const auto& last = calls.back().at("audio");
  ASSERT_EQ(last.size(), 17920u);
  EXPECT_EQ(std::count(last.begin(), last.end(), 0.0f), 13760);
  EXPECT_NE(last[4159], 0.0f);
}

TEST_F(NemotronStreamTest, FinishRunsEveryQueuedChunkThenThePaddedRest) {
  // Three and a half chunks queued without processing give the text of processing them as they
  // came.
  const std::string spoken = "fox jam";
  auto blocks = blocksFor(spoken);
  blocks.pop_back();
  ASSERT_EQ(blocks.size(), 7u);
  const auto audio = speak(blocks);
  for (const Layout layout : {Layout::legacy, Layout::single}) {
    SCOPED_TRACE(setName(layout));
    auto streamed = loadedManager(layout);
    for (std::size_t at = 0; at < audio.size(); at += 2560) {
      const auto end = std::min(audio.size(), at + 2560);
      streamed->process(*mono16k(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                    audio.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    const std::string expected = streamed->finish();
    EXPECT_EQ(expected, spoken);

    auto queued = loadedManager(layout);
    queued->appendAudio(*mono16k(audio));
    EXPECT_EQ(queued->finish(), expected);
    EXPECT_EQ(queued->processedChunks(), 4);
    EXPECT_EQ(queued->bufferedSampleCount(), 0u);

    // With nothing queued finish hands over the transcript once.
    queued->process(*mono16k(speak({3, 4})));
    EXPECT_EQ(queued->bufferedSampleCount(), 0u);
    EXPECT_EQ(queued->finish(), "cd");
    EXPECT_TRUE(queued->accumulatedTokenIds().empty());
    EXPECT_EQ(queued->finish(), "");
  }
}

TEST_F(NemotronStreamTest, TranscribeStartsFreshAndTakesTheLayoutsPath) {
  auto single = loadedManager(Layout::single);
  single->process(*mono16k(speak({3, 4, 5})));
  // A buffer that converts to nothing still clears the stream.
  auto empty = pcmBuffer({}, 16000, 1);
  EXPECT_EQ(single->transcribe(*empty), "");
  EXPECT_TRUE(single->accumulatedTokenIds().empty());
  EXPECT_EQ(single->bufferedSampleCount(), 0u);
  EXPECT_EQ(single->processedChunks(), 0);
  // At most one shift: one chunk, padded.
  EXPECT_EQ(single->transcribe(*mono16k(speak({7, 8}))), "gh");
  EXPECT_EQ(single->processedChunks(), 1);
  EXPECT_EQ(single->transcribe(*mono16k(speak({7}))), "g");
  EXPECT_EQ(single->processedChunks(), 1);
  // One chunk per shift that begins inside the audio.
  EXPECT_EQ(single->transcribe(*mono16k(speak({7, 8, 9}))), "ghi");
  EXPECT_EQ(single->processedChunks(), 2);

  // The split layout runs the whole buffer through its mel chunks; the offline layout one window.
  const auto blocks = blocksFor("the lazy dog");
  auto split = loadedManager(Layout::split);
  EXPECT_EQ(split->transcribe(*mono16k(speak(blocks))), "the lazy dog");
  EXPECT_GE(split->processedChunks(), 2);
  auto offline = loadedManager(Layout::offline);
  EXPECT_EQ(offline->transcribe(*mono16k(speak(blocks))), "the lazy dog");
  EXPECT_EQ(offline->processedChunks(), 1);

  // Nothing loaded: not initialised.
  NemotronStreamingAsrManager unloaded(nullptr, std::nullopt);
  EXPECT_TRUE(failsNotInitialized([&] { unloaded.transcribe(*mono16k(speak({3}))); }));
  EXPECT_TRUE(failsNotInitialized([&] { unloaded.finish(); }));
  EXPECT_TRUE(failsNotInitialized([&] { unloaded.process(*mono16k(speak({3}))); }));
  EXPECT_TRUE(failsNotInitialized([&] { unloaded.processBufferedAudio(); }));
}

TEST_F(NemotronStreamTest, TheSplitLayoutQueuesUntilFinishUnlessAskedToStream) {
  auto split = loadedManager(Layout::split);
  auto firstBlocks = blocksFor("big");
  firstBlocks.push_back(-1);
  const auto first = speak(firstBlocks);
  split->process(*mono16k(first));
  EXPECT_EQ(split->processedChunks(), 0);
  EXPECT_EQ(split->bufferedSampleCount(), first.size());

  // Streaming through the chunk loop trims the queue to less than a chunk.
  split->processBufferedAudio();
  EXPECT_GT(split->processedChunks(), 0);
  EXPECT_EQ(split->bufferedSampleCount(), 1280u);
  EXPECT_EQ(split->getPartialTranscript(), "big");

  // finish() drops those tokens and transcribes only what is still queued, from fresh states.
  const auto cat = speak(blocksFor("cat"));
  split->process(*mono16k(cat));
  EXPECT_EQ(split->bufferedSampleCount(), 1280u + cat.size());
  EXPECT_EQ(split->finish(), "cat");
  EXPECT_EQ(split->bufferedSampleCount(), 0u);
}

TEST_F(NemotronStreamTest, OfflineWindowGeometry) {
  using Geometry = NemotronStreamingAsrManager::OfflineWindowGeometry;
  const std::vector<std::pair<int64_t, Geometry>> cases{
      {1500, {239840, 239360, 32000, 207360}},
      {0, {239840, 239360, 32000, 207360}},
      {200, {31840, 30720, 15360, 15360}},
      {5, {1280, 1280, 0, 1280}},
  };
  for (const auto& [maxMelFrames, expected] : cases) {
    EXPECT_EQ(NemotronStreamingAsrManager::offlineWindowGeometry(maxMelFrames), expected) << maxMelFrames;
  }
}

TEST_F(NemotronStreamTest, OfflineWindowsAppendOrReplaceAndMergeTheirOverlaps) {
  auto offline = loadedManager(Layout::offline);
  const int64_t length = 239360;
  const int64_t blocksPerWindow = length / kSamplesPerBlock;

  // Exactly one window: its tokens are appended to those already there.
  std::vector<int64_t> blocks(static_cast<std::size_t>(blocksPerWindow), -1);
  blocks[0] = 3;
  blocks.back() = 4;
  offline->transcribeOffline(speak({5}));
  offline->transcribeOffline(speak(blocks));
  EXPECT_EQ(offline->accumulatedTokenIds(), (std::vector<int64_t>{5, 3, 4}));

  // One sample more: two windows, which replace them; the second window starts at block 162,
  // and the tokens in the overlap come out once.
  blocks[170] = 9;
  auto longer = speak(blocks);
  longer.push_back(0.0f);
  offline->transcribeOffline(longer);
  EXPECT_EQ(offline->accumulatedTokenIds(), (std::vector<int64_t>{3, 9, 4}));
  EXPECT_EQ(offline->processedChunks(), 2 + 2);

  // 40 s with a token every seventh block: three windows merge into the spoken list.
  std::vector<int64_t> recording(500, -1);
  std::vector<int64_t> expected;
  for (std::size_t block = 2, letter = 0; block < recording.size(); block += 7, ++letter) {
    recording[block] = static_cast<int64_t>(1 + letter % 26);
    expected.push_back(recording[block]);
  }
  offline->transcribeOffline(speak(recording));
  EXPECT_EQ(offline->accumulatedTokenIds(), expected);

  // Cancelled before a window: the tokens stay as they were.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(offline->transcribeOffline(speak(recording), stop.get_token()), CancellationError);
  EXPECT_EQ(offline->accumulatedTokenIds(), expected);
}

// The offline preprocessor with its length output replaced (or left out when empty).
FixtureModel preprocessorWithLength(const std::string& length) {
  auto model = preprocessorFixture(geometry(Layout::offline), false);
  const std::string line = "        outputs[\"processed_signal_length\"] = mel_length\n";
  const auto at = model.source.find(line);
  EXPECT_NE(at, std::string::npos);
  model.source.replace(at, line.size(),
                       length.empty() ? "        pass\n" : "        outputs[\"processed_signal_length\"] = " + length + "\n");
  if (length.empty()) model.description.outputs.pop_back();
  return model;
}

TEST_F(NemotronStreamTest, OfflineLengthsAndFailures) {
  const auto audio = speak(blocksFor("ox"));
  // Without a length every frame counts; a negative one counts as none; one beyond the frames
  // counts only as far as they go.
  EXPECT_EQ(manager(Layout::offline, {preprocessorWithLength("")})->transcribe(*mono16k(audio)), "ox");
  EXPECT_EQ(manager(Layout::offline, {preprocessorWithLength("mel_length * 0 - 5")})->transcribe(*mono16k(audio)), "");
  EXPECT_EQ(manager(Layout::offline, {preprocessorWithLength("mel_length + 1000")})->transcribe(*mono16k(audio)), "ox");

  EncoderOptions options;
  options.offline = true;
  options.dropOutput = "encoded";
  auto withoutEncoded = manager(Layout::offline, {encoderFixture(geometry(Layout::offline), options)});
  EXPECT_EQ(processingFailure([&] { withoutEncoded->transcribe(*mono16k(audio)); }),
            "Offline encoder failed to produce encoded output");

  // A mel with fewer bins than configured is refused before it is copied.
  auto narrow = loadedManager(Layout::offline);
  auto config = narrow->config();
  config.melFeatures = 6;
  NemotronTestAccess::setConfig(*narrow, config);
  EXPECT_EQ(processingFailure([&] { narrow->transcribeOffline(audio); }),
            "Model output \"processed_signal\" has 4 mel bins, fewer than the configured 6");
  EXPECT_EQ(processingFailure([&] { narrow->transcribeSplitEncoder(audio); }).substr(0, 13), "Model output ");
}

TEST_F(NemotronStreamTest, DisplayNameFollowsTheLoadedChunkSize) {
  NemotronStreamingAsrManager recogniser(nullptr, std::nullopt);
  EXPECT_EQ(recogniser.displayName(), "Nemotron 0.6B (1120ms)");
  const fs::path folder = root.path() / "560";
  copyModelSet(Layout::single, folder);
  auto json = nlohmann::json::parse(std::ifstream(folder / "metadata.json"));
  json["chunk_ms"] = 560;
  std::ofstream(folder / "metadata.json") << json.dump();
  recogniser.loadModels(folder);
  EXPECT_EQ(recogniser.displayName(), "Nemotron 0.6B (560ms)");

  EXPECT_EQ(NemotronStreamingAsrManager::forVariant(StreamingModelVariant::parakeetEou160ms), nullptr);
  const auto small = NemotronStreamingAsrManager::forVariant(StreamingModelVariant::nemotron560ms);
  EXPECT_EQ(small->requestedChunkSize(), NemotronChunkSize::ms560);
  EXPECT_EQ(small->mlConfiguration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  auto gpu = std::make_shared<MLModelConfiguration>();
  gpu->computeUnits = MLComputeUnits::cpuAndGPU;
  const auto given = NemotronStreamingAsrManager::forVariant(StreamingModelVariant::nemotron1120ms, gpu);
  EXPECT_EQ(given->mlConfiguration(), gpu);
  EXPECT_EQ(given->requestedChunkSize(), NemotronChunkSize::ms1120);
  EXPECT_EQ(given->models().preprocessor, nullptr);
}

// 16 kHz samples as 48 kHz stereo buffers of uneven sizes that end anywhere in a block.
std::vector<std::shared_ptr<AudioPCMBuffer>> buffers48k(const std::vector<float>& audio) {
  std::vector<float> upsampled;
  for (const float sample : audio) upsampled.insert(upsampled.end(), 3, sample);
  std::vector<std::shared_ptr<AudioPCMBuffer>> pieces;
  const std::size_t sizes[] = {1000, 4410, 7, 12000, 2999};
  for (std::size_t at = 0, i = 0; at < upsampled.size(); ++i) {
    const std::size_t end = std::min(upsampled.size(), at + sizes[i % 5]);
    pieces.push_back(pcmBuffer(std::vector<float>(upsampled.begin() + static_cast<std::ptrdiff_t>(at),
                                                  upsampled.begin() + static_cast<std::ptrdiff_t>(end)),
                               48000, 2));
    at = end;
  }
  return pieces;
}

TEST_F(NemotronStreamTest, AnEngineFromTheCacheStreamsFortyEightKilohertzStereo) {
  testing::ScopedTestEnvironment environment;
  const fs::path cache = Folders::applicationSupport() / "Sonmark" / "Models" / "nemotron-streaming" / "1120ms";
  fs::create_directories(cache.parent_path());
  copyModelSet(Layout::legacy, cache);
  const auto created = NemotronStreamingAsrManager::forVariant(StreamingModelVariant::nemotron1120ms);
  StreamingAsrEngine& engine = *created;
  engine.loadModels();

  const std::string spoken = "the quick brown fox";
  const auto pieces = buffers48k(speak(blocksFor(spoken)));
  Partials partials;
  engine.setPartialTranscriptCallback(partials.callback());
  for (const auto& piece : pieces) {
    engine.appendAudio(*piece);
    engine.processBufferedAudio();
  }
  EXPECT_EQ(engine.finish(), spoken);
  ASSERT_GE(partials.texts.size(), 2u);
  for (std::size_t i = 1; i < partials.texts.size(); ++i) {
    EXPECT_EQ(partials.texts[i].rfind(partials.texts[i - 1], 0), 0u) << partials.texts[i];
  }

  // A second stream after reset starts clean.
  engine.reset();
  EXPECT_EQ(engine.getPartialTranscript(), "");
  for (const auto& piece : buffers48k(speak(blocksFor("jump")))) engine.appendAudio(*piece);
  engine.processBufferedAudio();
  EXPECT_EQ(engine.finish(), "jump");

  // Audio appended from another thread while chunks run is transcribed too.
  engine.reset();
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (const auto& piece : pieces) engine.appendAudio(*piece);
    fed = true;
  });
  while (!fed.load()) engine.processBufferedAudio();
  feeder.join();
  EXPECT_EQ(engine.finish(), spoken);
}

}  // namespace
}  // namespace sonmark
