/*
 * Drives ChunkProcessor over synthetic speech and checks which samples it reads, what progress it
 * reports and which tokens it returns, in serial and in pipelined mode. runProcessor is the common
 * path: it wraps the samples in a RecordingSource, builds a processor around it and gathers
 * result, progress and reads in a ProcessorRun. The mode comes from an environment variable set
 * through ScopedEnv, which must be in place before process is called. The tests of the mode rule
 * call chooseMode with made-up memory figures, so their outcome does not hang on the machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "Sonmark/ASR/Parakeet/ChunkProcessor.h"
#include "Sonmark/ASR/Parakeet/LongAudioTestSupport.h"
#include "Sonmark/Platform/Concurrency.h"

using namespace sonmark;
using namespace sonmark::testing::longaudio;
using sonmark::testing::ScopedEnv;
using Mode = ChunkProcessor::Mode;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// An in-memory source that records every read.
class RecordingSource final : public StreamingAudioSampleSource {
 public:
  explicit RecordingSource(std::vector<float> samples) : inner_(std::move(samples)) {}
  int64_t sampleCount() const override { return inner_.sampleCount(); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override {
    {
      // Reading is const in the interface, hence the mutable lock and list. The inner block
      // releases the lock before the copy, so concurrent reads wait for each other just during the
      // bookkeeping.
      std::lock_guard lock(mutex_);
      reads_.emplace_back(offset, count);
    }
    inner_.copySamples(destination, offset, count);
  }
  std::vector<std::pair<int64_t, int64_t>> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  ArrayAudioSampleSource inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<int64_t, int64_t>> reads_;
};

ChunkProcessor makeProcessor(std::shared_ptr<const StreamingAudioSampleSource> source) {
  // Taken before the move: arguments have no guaranteed left-to-right evaluation, so asking source
  // inside the call could find it already emptied.
  const int64_t total = source->sampleCount();
  return ChunkProcessor(std::move(source), total, AppLogger("ChunkProcessor"), ParakeetChunkLayout(16000, 2.0, 1280));
}

struct ProcessorRun {
  ASRResult result;
  std::vector<double> progress;
  std::vector<std::pair<int64_t, int64_t>> reads;
};

// Keeps its own pointer to the source so the reads can be fetched after the call. The callback
// appends without a lock, which relies on process calling it from one thread at a time and not
// after returning.
ProcessorRun runProcessor(AsrManager& manager, std::vector<float> samples) {
  auto source = std::make_shared<RecordingSource>(std::move(samples));
  const auto processor = makeProcessor(source);
  ProcessorRun run;
  run.result = processor.process(manager, std::chrono::steady_clock::now(),
                                 [&](double fraction) { run.progress.push_back(fraction); });
  run.reads = source->reads();
  return run;
}

class ChunkProcessorModes : public ::testing::TestWithParam<const char*> {
 protected:
  // gtest supplies GetParam before it constructs the fixture, so the initialiser may use it. The
  // setting lasts as long as the fixture, that is, for one test.
  ScopedEnv mode{"SONMARK_FRONTEND_PIPELINE_MODE", GetParam()};
};

}  // namespace

TEST(ChunkProcessor, LayoutOfTheRecogniser) {
  // An empty source will do, as both sizes come from the layout: 238080 is 186 frames of 1280
  // samples, and the stride is that less the 2 s overlap, 238080 - 32000 = 206080.
  const auto processor = makeProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}));
  EXPECT_EQ(processor.chunkSpan(), 238080);
  EXPECT_EQ(processor.strideSamples(), 206080);
}

TEST_P(ChunkProcessorModes, ChunkGeometryAndProgress) {
  auto manager = makeManager(speakableModels());
  struct Case {
    int64_t samples;
    std::vector<std::pair<int64_t, int64_t>> reads;
    std::vector<double> progress;
  };
  // Chunks start one stride apart, and those after the first are read from 1280 samples earlier
  // for context. With 480000 samples the starts are 0, 206080 and 412160, so the reads begin at 0,
  // 204800 and 410880, and the middle one takes 1280 + 238080 = 239360 samples. Progress is a
  // chunk's end over the total, 238080 / 480000 = 0.496, and the last chunk reports none.
  const std::vector<Case> cases = {
      {238080, {{0, 238080}}, {}},
      {240001, {{0, 238080}, {204800, 35201}}, {238080.0 / 240001.0}},
      {480000, {{0, 238080}, {204800, 239360}, {410880, 69120}}, {0.496, 444160.0 / 480000.0}},
  };
  for (const auto& c : cases) {
    const auto run = runProcessor(*manager, spokenAudio(c.samples));
    EXPECT_EQ(run.reads, c.reads) << c.samples;
    ASSERT_EQ(run.progress.size(), c.progress.size()) << c.samples;
    for (std::size_t i = 0; i < c.progress.size(); ++i) EXPECT_DOUBLE_EQ(run.progress[i], c.progress[i]);
    EXPECT_DOUBLE_EQ(run.result.duration, static_cast<double>(c.samples) / 16000.0);
    // Both stores must be empty after a call, because the next cases use the same manager.
    EXPECT_EQ(manager->preparedPreprocessorOutputCount(), 0u);
    EXPECT_EQ(manager->preparedEncoderOutputCount(), 0u);
  }
}

TEST_P(ChunkProcessorModes, EveryTokenOnceAtItsPlaceOnTheWholeAudio) {
  auto manager = makeManager(speakableModels());
  // These lengths make three and five chunks. Neighbours share 25 frames, so with a token every 7
  // frames some are heard twice, and a merge that kept both copies or dropped both would show
  // here.
  for (const int64_t count : {480000, 1000000}) {
    const auto run = runProcessor(*manager, spokenAudio(count));
    EXPECT_EQ(resultTokens(run.result), spokenTokens(count)) << count;
    // An empty result carries a confidence of 0.1, so a larger one must come from the tokens.
    EXPECT_GT(run.result.confidence, 0.1f);
  }
}

TEST_P(ChunkProcessorModes, EmptySourceGivesAnEmptyResult) {
  auto manager = makeManager(speakableModels());
  const auto run = runProcessor(*manager, {});
  EXPECT_EQ(run.result.text, "");
  EXPECT_EQ(run.result.confidence, 0.1f);
  EXPECT_EQ(run.result.duration, 0.0);
  // The timings are present but empty, which differs from a result that has no timings.
  ASSERT_TRUE(run.result.tokenTimings.has_value());
  EXPECT_TRUE(run.result.tokenTimings->empty());
  EXPECT_TRUE(run.progress.empty());
  EXPECT_TRUE(run.reads.empty());
}

TEST_P(ChunkProcessorModes, FailureInChunkTwoPreprocessingLeavesNothingBehind) {
  if (sonmark::testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "a compiled program cannot fail on a marker input";
  }
  auto manager = makeManager(modelsFailingOnMarker());
  auto samples = spokenAudio(480000);
  // Chunk 1 ends at 444160 and the last read starts at 410880, so the earlier chunks never meet
  // this sample. Its level is above the limit of 50 at which the fixture fails.
  samples[470000] = 100.0f;  // inside chunk 2 only
  const auto processor = makeProcessor(std::make_shared<ArrayAudioSampleSource>(samples));
  std::vector<double> progress;
  try {
    processor.process(*manager, std::chrono::steady_clock::now(), [&](double f) { progress.push_back(f); });
    FAIL() << "expected the injected failure";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("injected preprocessor failure"), std::string::npos) << error.what();
  }
  // Serial: chunks 0 and 1 were done; pipelined: the failure surfaces in chunk 1's turn.
  const std::vector<double> expected =
      std::string(GetParam()) == "pipeline" ? std::vector<double>{0.496} : std::vector<double>{0.496, 444160.0 / 480000.0};
  EXPECT_EQ(progress, expected);
  // No task of the call is still running: nothing appears in the maps later either.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(manager->preparedPreprocessorOutputCount(), 0u);
    EXPECT_EQ(manager->preparedEncoderOutputCount(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_P(ChunkProcessorModes, CancellationBetweenChunksEndsTheCall) {
  auto manager = makeManager(speakableModels());
  const auto processor = makeProcessor(std::make_shared<ArrayAudioSampleSource>(spokenAudio(700000)));
  std::stop_source stop;
  // 700000 samples make four chunks, so work is still left when the first progress call requests
  // the stop. A count of one shows that no later chunk was reported.
  int progressCalls = 0;
  EXPECT_THROW(processor.process(
                   *manager, std::chrono::steady_clock::now(),
                   [&](double) {
                     ++progressCalls;
                     stop.request_stop();
                   },
                   stop.get_token()),
               CancellationError);
  EXPECT_EQ(progressCalls, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(manager->preparedPreprocessorOutputCount(), 0u);
    EXPECT_EQ(manager->preparedEncoderOutputCount(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The recogniser is still usable.
  EXPECT_EQ(resultTokens(manager->transcribe(spokenAudio(480000), AudioSource::microphone)), spokenTokens(480000));
}

// Tests of this fixture placed further down also run in both modes, since gtest pairs tests with
// values at start-up and not at this point.
INSTANTIATE_TEST_SUITE_P(Modes, ChunkProcessorModes, ::testing::Values("serial", "pipeline"));

TEST(ChunkProcessor, PipelinedAndSerialGiveIdenticalResults) {
  auto manager = makeManager(speakableModels());
  for (const int64_t count : {238080, 240001, 480000, 900001}) {
    const auto samples = spokenAudio(count, 5);
    // Each setting has its own block, so the first is undone before the second is made. As both
    // runs share a manager, leftovers of the serial run would show up as a difference.
    ProcessorRun serial, pipelined;
    {
      ScopedEnv mode("SONMARK_FRONTEND_PIPELINE_MODE", "serial");
      serial = runProcessor(*manager, samples);
    }
    {
      ScopedEnv mode("SONMARK_FRONTEND_PIPELINE_MODE", "pipeline");
      pipelined = runProcessor(*manager, samples);
    }
    EXPECT_EQ(pipelined.result.text, serial.result.text) << count;
    EXPECT_EQ(pipelined.result.tokenTimings, serial.result.tokenTimings) << count;
    EXPECT_EQ(pipelined.result.confidence, serial.result.confidence) << count;
    EXPECT_EQ(pipelined.progress, serial.progress) << count;
    EXPECT_FALSE(serial.result.text.empty());
  }
}

TEST(ChunkProcessor, EnvironmentChoosesTheModeInAnyLetterCase) {
  const ChunkProcessor::MemoryFigures small{4 * GiB, 1 * GiB};
  const ChunkProcessor::MemoryFigures roomy{32 * GiB, 16 * GiB};
  struct Case {
    std::optional<std::string> value;
    ChunkProcessor::MemoryFigures memory;
    Mode expected;
  };
  // A recognised name wins over memory in both directions: pipeline holds on the small machine and
  // serial on the roomy one. The whole word must match, so "pipelined" is not taken for "pipeline"
  // and the small figures lead to serial.
  const std::vector<Case> cases = {
      {"pipeline", small, Mode::pipelined}, {"PiPeLiNe", small, Mode::pipelined},
      {"PIPELINE", small, Mode::pipelined}, {"serial", roomy, Mode::serial},
      {"Serial", roomy, Mode::serial},     {"", roomy, Mode::pipelined},
      {"", small, Mode::serial},           {"pipelined", small, Mode::serial},
      {std::nullopt, roomy, Mode::pipelined},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkProcessor::chooseMode(true, c.value, c.memory), c.expected) << c.value.value_or("<unset>");
    // A false first argument forces serial, whatever the variable and the memory say.
    EXPECT_EQ(ChunkProcessor::chooseMode(false, c.value, c.memory), Mode::serial);
  }
}

TEST(ChunkProcessor, MemoryRuleBoundsAreInclusive) {
  struct Case {
    std::uint64_t physical;
    std::optional<std::uint64_t> available;
    Mode expected;
  };
  // Pipelining needs both 24 GiB physical and 8 GiB available; one byte less of either gives
  // serial. An unknown available figure counts as too little, even with 64 GiB installed.
  const std::vector<Case> cases = {
      {24 * GiB, 8 * GiB, Mode::pipelined},
      {24 * GiB - 1, 8 * GiB, Mode::serial},
      {24 * GiB, 8 * GiB - 1, Mode::serial},
      {64 * GiB, std::nullopt, Mode::serial},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkProcessor::chooseMode(true, std::nullopt, {c.physical, c.available}), c.expected);
  }
}

TEST(ChunkProcessor, ModeFollowsTheManagerTheEnvironmentAndTheMemorySource) {
  auto withEncoder = makeManager(speakableModels());
  auto fused = makeManager(speakableModels(AsrModelVersion::tdtCtc110m));
  auto processor = makeProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(10)));

  // Replaces the machine's own figures with values exactly on both bounds, so memory alone permits
  // pipelining.
  processor.setMemorySource([] { return ChunkProcessor::MemoryFigures{24 * GiB, 8 * GiB}; });
  {
    ScopedEnv unset("SONMARK_FRONTEND_PIPELINE_MODE", std::nullopt);
    EXPECT_EQ(processor.chooseMode(*withEncoder), Mode::pipelined);
    EXPECT_EQ(processor.chooseMode(*fused), Mode::serial);
  }
  {
    ScopedEnv serial("SONMARK_FRONTEND_PIPELINE_MODE", "SERIAL");
    EXPECT_EQ(processor.chooseMode(*withEncoder), Mode::serial);
  }
  processor.setMemorySource([] { return ChunkProcessor::MemoryFigures{24 * GiB - 1, 8 * GiB}; });
  {
    // An unknown word leaves the choice to memory, here one byte short of the physical bound.
    ScopedEnv unset("SONMARK_FRONTEND_PIPELINE_MODE", "whatever");
    EXPECT_EQ(processor.chooseMode(*withEncoder), Mode::serial);
  }
  {
    // The explicit name overrides the short memory but cannot make the fused set pipeline.
    ScopedEnv pipeline("SONMARK_FRONTEND_PIPELINE_MODE", "Pipeline");
    EXPECT_EQ(processor.chooseMode(*withEncoder), Mode::pipelined);
    EXPECT_EQ(processor.chooseMode(*fused), Mode::serial);
  }
}

TEST(ChunkProcessor, FusedSetTranscribesLongAudioSerially) {
  ScopedEnv pipeline("SONMARK_FRONTEND_PIPELINE_MODE", "pipeline");
  auto manager = makeManager(speakableModels(AsrModelVersion::tdtCtc110m));
  const auto run = runProcessor(*manager, spokenAudio(480000));
  EXPECT_EQ(resultTokens(run.result), spokenTokens(480000));
}

TEST(ChunkProcessor, RecogniserProgressStreamForLongAudioOnly) {
  ScopedEnv serial("SONMARK_FRONTEND_PIPELINE_MODE", "serial");
  auto manager = makeManager(speakableModels());

  // Taken before the first call so that no value is missed. 240000 samples still count as short
  // audio: after the opening 0.0 the stream stays silent but open, which the timeout tells apart
  // from an end.
  auto stream = manager->transcriptionProgressStream();
  manager->transcribe(spokenAudio(240000), AudioSource::microphone);
  bool timedOut = false;
  EXPECT_EQ(stream.next(std::chrono::milliseconds(0), &timedOut), std::optional<double>(0.0));
  EXPECT_FALSE(stream.next(std::chrono::milliseconds(50), &timedOut).has_value());
  EXPECT_TRUE(timedOut);

  // One sample more takes the chunked road: a value after the first of two chunks, then a closing
  // 1.0. The stream then ends, and that stops the loop below.
  manager->transcribe(spokenAudio(240001), AudioSource::microphone);
  std::vector<double> values;
  while (auto value = stream.next()) values.push_back(*value);
  EXPECT_EQ(values, (std::vector<double>{238080.0 / 240001.0, 1.0}));
}

TEST_P(ChunkProcessorModes, TokenNearTheEndOfTheLastChunkIsKept) {
  auto manager = makeManager(speakableModels());
  // 480000 samples end at frame 375; the last chunk reads frames 321 (context) to 374.
  std::vector<float> samples(480000, 0.0f);
  // Frame 300 starts at sample 384000, before the last read at 410880, and frame 372 at 476160,
  // after chunk 1's end at 444160. Each token is heard by one chunk alone, so no overlap can make
  // up for a loss.
  sonmark::testing::parakeet::writeFrame(samples, 300, {105, 1, 0.9f});
  sonmark::testing::parakeet::writeFrame(samples, 372, {107, 1, 0.9f});
  samples.resize(480000);
  const auto run = runProcessor(*manager, samples);
  EXPECT_EQ(resultTokens(run.result), (std::vector<std::pair<int64_t, int64_t>>{{105, 300}, {107, 372}}));
}
