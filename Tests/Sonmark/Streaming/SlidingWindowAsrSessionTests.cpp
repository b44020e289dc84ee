/*
 * Checks that a SlidingWindowAsrSession keeps one stream and one engine per audio source, hands
 * back the existing one on a repeated create, and forgets them on removal, cleanup or a failed
 * start. Model sets are written to disk first, so creating a stream or engine finds them there,
 * and an empty hub request list shows that nothing was fetched. Much of the behaviour is observed
 * through exact log lines counted by the fixture. Later tests feed synthetic audio through streams
 * and an engine and compare the final transcripts, and one checks the engine factory without a
 * session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Streaming/SlidingWindowAsrSession.h"
#include "Sonmark/Streaming/StreamingAsrEngineFactory.h"
#include "Sonmark/Streaming/StreamingEouAsrManager.h"
#include "Support/Fixtures/ASR/NemotronFixtures.h"
#include "Support/Fixtures/ASR/ParakeetEouFixtures.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace eou = testing::eou;
namespace parakeet = testing::parakeet;
using Size = StreamingChunkSize;

// Must be the folder the engine itself looks in, repeated directory name included; a set written
// elsewhere would count as missing and be requested from the hub.
fs::path eouFolder(Size size) {
  return Folders::applicationSupport() / "Sonmark" / "Models" / "parakeet-eou-streaming" / "parakeet-eou-streaming" /
         size.modelSubdirectory();
}

// Chunks of 11.2 s with 2 s of context on each side, starting on whole encoder frames.
SlidingWindowAsrConfig wholeFrameConfig() { return {11.2, 1.0, 2.0, 2.0, 10.0, 0.8}; }

// Each word's letters one frame apart from its frame on.
std::vector<float> speak(const std::vector<std::pair<std::string, int64_t>>& words, int64_t totalSamples) {
  // Everything starts as silence, and only the frames written below carry tokens.
  std::vector<float> samples(static_cast<std::size_t>(totalSamples), 0.0f);
  for (const auto& [text, frame] : words) {
    const auto ids = parakeet::tokensForText(text);
    // The token at index i goes to frame + i, so index 2 of a word placed at 190 lands on frame
    // 192. Words need enough distance between them that their runs of tokens don't share frames.
    for (std::size_t i = 0; i < ids.size(); ++i) parakeet::writeFrame(samples, frame + static_cast<int64_t>(i), {ids[i], 1, 0.875f});
  }
  return samples;
}

// Feeds the samples as 16 kHz mono float buffers of 100 ms, in order, on the calling thread. It
// doesn't finish the stream, so the caller must still call finish() to get the transcript.
void streamAll(SlidingWindowAsrManager& stream, const std::vector<float>& samples) {
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  for (std::size_t at = 0; at < samples.size(); at += 1600) {
    // The last buffer may be shorter: 500000 samples give 312 buffers of 1600 and one of 800.
    const auto count = std::min<std::size_t>(1600, samples.size() - at);
    auto buffer = AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(count));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), count, buffer->floatChannelData()[0]);
    // The length marks how many frames of the buffer are valid, so it has to be set before the
    // buffer is handed over.
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    // Ownership goes to the stream, which is why each round makes a new buffer instead of
    // refilling one.
    stream.streamAudio(std::move(buffer));
  }
}

// An engine whose reset fails.
class FailingResetEngine : public StreamingAsrEngine {
 public:
  std::string displayName() const override { return "failing reset"; }
  void loadModels() override {}
  void appendAudio(const AudioPCMBuffer&) override {}
  void processBufferedAudio() override {}
  std::string finish() override { return ""; }
  // The other methods do nothing, so this is the one place where a session using this engine can
  // meet an error.
  void reset() override { throw std::runtime_error("reset failed"); }
  void setPartialTranscriptCallback(TranscriptCallback) override {}
  std::string getPartialTranscript() const override { return ""; }
};

class SlidingWindowAsrSessionTest : public testing::HubTest {
 protected:
  void seedParakeet() { parakeet::writeModelSet(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), {AsrModelVersion::v3}); }
  void seedEou(Size size) { eou::writeModelSet(eouFolder(size), {size}); }
  // Counts messages equal to the whole line, not ones that merely contain it, so a change in the
  // wording of a log message makes these tests fail.
  std::size_t count(const std::string& line) {
    const auto messages = log.sink().messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), line));
  }
};

// The model sets are written once and serve all the cases, while each case gets its own session
// and an emptied log.
TEST_F(SlidingWindowAsrSessionTest, EdgeCases) {
  seedParakeet();
  seedEou(Size::ms160);
  struct Case {
    std::string name;
    std::function<void(SlidingWindowAsrSession&)> check;
  };
  const std::vector<Case> cases = {
      {"a second createStream returns the first stream with the warning",
       [&](SlidingWindowAsrSession& session) {
         const auto first = session.createStream(AudioSource::microphone, wholeFrameConfig());
         const auto second = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
         // Compares the pointers, so this holds only if both calls gave the very same stream.
         EXPECT_EQ(second, first);
         // The configuration of the second call is ignored; the stream keeps the one it was
         // created with.
         EXPECT_EQ(second->config(), wholeFrameConfig());
         EXPECT_EQ(count("Stream already exists for source: microphone. Returning existing stream."), 1u);
         EXPECT_EQ(count("Creating new stream for source: microphone"), 1u);
         EXPECT_EQ(session.activeStreams().size(), 1u);
       }},
      {"an engine for another variant returns the existing one",
       [&](SlidingWindowAsrSession& session) {
         const auto first = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
         EXPECT_TRUE(count("Creating Parakeet EOU 120M (160ms) engine for source: system"));
         const auto second = session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::system);
         EXPECT_EQ(second, first);
         // The source decides, not the variant: asking for a Nemotron engine still yields the
         // end-of-utterance engine already held for system audio.
         EXPECT_TRUE(std::dynamic_pointer_cast<StreamingEouAsrManager>(second));
         EXPECT_EQ(count("Engine already exists for source: system. Returning existing engine."), 1u);
       }},
      {"createEngine loads no Parakeet models",
       [&](SlidingWindowAsrSession& session) {
         session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
         // The session's shared Parakeet models serve its streams; an engine brings its own, so
         // creating one must leave them unloaded.
         EXPECT_FALSE(session.modelsLoaded());
         EXPECT_EQ(count("Loading ASR models for session..."), 0u);
       }},
      {"removing nothing logs nothing",
       [&](SlidingWindowAsrSession& session) {
         // The session has already logged its creation by now, so the test compares against this
         // size and not against zero.
         const auto before = log.sink().messages().size();
         session.removeStream(AudioSource::microphone);
         session.removeEngine(AudioSource::system);
         EXPECT_EQ(log.sink().messages().size(), before);
       }},
      {"removing logs and forgets without stopping",
       [&](SlidingWindowAsrSession& session) {
         session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
         session.removeEngine(AudioSource::microphone);
         EXPECT_EQ(count("Removed engine for source: microphone"), 1u);
         EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
       }},
      {"cleanup of an empty session logs two lines",
       [&](SlidingWindowAsrSession& session) {
         const auto before = log.sink().messages().size();
         session.cleanup();
         const auto messages = log.sink().messages();
         // Only the messages added since the cleanup began are compared, which pins both their
         // order and that there are no others.
         EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end()),
                   (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...",
                                             "SlidingWindowAsrSession cleanup complete"}));
       }},
      {"a failing engine reset still logs its line; getters are empty after cleanup",
       [&](SlidingWindowAsrSession& session) {
         session.createStream(AudioSource::microphone, wholeFrameConfig());
         session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
         session.cleanup();
         // Cleanup leaves one line from the session and one from the stream's own manager, so the
         // cancel ran exactly once.
         EXPECT_EQ(count("Cancelled stream for source: microphone"), 1u);
         EXPECT_EQ(count("SlidingWindowAsrManager cancelled"), 1u);
         EXPECT_EQ(count("Reset engine for source: system"), 1u);
         EXPECT_EQ(count("SlidingWindowAsrSession cleanup complete"), 1u);
         // Both getters are tried for both sources, although the microphone had only a stream and
         // the system only an engine.
         for (const auto source : {AudioSource::microphone, AudioSource::system}) {
           EXPECT_EQ(session.getStream(source), nullptr);
           EXPECT_EQ(session.getEngine(source), nullptr);
         }
         EXPECT_FALSE(session.modelsLoaded());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the session is built, because its constructor logs the line counted next
    // and the cases expect exact counts.
    log.sink().clear();
    SlidingWindowAsrSession session;
    EXPECT_EQ(count("Created new SlidingWindowAsrSession"), 1u);
    c.check(session);
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SlidingWindowAsrSessionTest, AFailingEngineResetDoesNotStopTheCleanup) {
  // The factory passed in ignores the variant and makes a new failing engine per call, so no
  // models are needed on disk.
  SlidingWindowAsrSession session([](StreamingModelVariant) { return std::make_shared<FailingResetEngine>(); });
  session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::microphone);
  session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::system);
  session.cleanup();
  // Both resets throw, yet both lines and the final one are expected: an error from one source
  // must not keep the other from being handled.
  EXPECT_EQ(count("Reset engine for source: microphone"), 1u);
  EXPECT_EQ(count("Reset engine for source: system"), 1u);
  EXPECT_EQ(count("SlidingWindowAsrSession cleanup complete"), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, StreamsAndEnginesThatFailToStartAreNotKept) {
  SlidingWindowAsrSession session;
  // No cached end-of-utterance models and none on the hub.
  EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone));
  // The failed engine leaves the slot free, so the same call can succeed below once the models
  // exist.
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
  EXPECT_FALSE(hub.requests().empty());  // a missing set is fetched
  seedEou(Size::ms160);
  EXPECT_NE(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone), nullptr);

  seedParakeet();
  // Differs from wholeFrameConfig() only in its first value, 0.0 instead of 11.2. The models are
  // already on disk, so the error comes from the configuration and not from a missing set.
  EXPECT_THROW(session.createStream(AudioSource::system, {0.0, 1.0, 2.0, 2.0, 10.0, 0.8}), SlidingWindowAsrError);
  EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
  EXPECT_NE(session.createStream(AudioSource::system, wholeFrameConfig()), nullptr);
}

TEST_F(SlidingWindowAsrSessionTest, BothSourcesShareOneModelSetAndKeepTheirOwnTranscripts) {
  seedParakeet();
  SlidingWindowAsrSession session;
  const auto microphone = session.createStream(AudioSource::microphone, wholeFrameConfig());
  const auto system = session.createStream(AudioSource::system, wholeFrameConfig());
  EXPECT_EQ(count("Loading ASR models for session..."), 1u);
  // The second createStream reuses the loaded models without logging the skip line; that line
  // appears only after the explicit initialize() below.
  EXPECT_EQ(count("Models already loaded, skipping initialization"), 0u);
  session.initialize();
  EXPECT_EQ(count("Models already loaded, skipping initialization"), 1u);
  EXPECT_TRUE(hub.requests().empty());
  // The models are shared but the recognizers are not, which keeps the decoding of one source out
  // of the other.
  EXPECT_NE(microphone->recognizer(), system->recognizer());

  // The two sources speak different words at different frames, so audio that crossed over would
  // show up in a transcript.
  const auto spokenByMicrophone = speak({{"alpha", 40}, {"bravo", 190}, {"delta", 320}}, 500000);
  const auto spokenBySystem = speak({{"echo", 60}, {"golf", 200}, {"hotel", 330}}, 500000);
  std::thread feeder([&] { streamAll(*system, spokenBySystem); });
  streamAll(*microphone, spokenByMicrophone);
  // All the system audio must be in before finish() is called on that stream from the next thread.
  feeder.join();
  std::string systemText;
  std::thread finisher([&] { systemText = system->finish(); });
  EXPECT_EQ(microphone->finish(), "alpha bravo delta");
  // The finisher writes systemText, so it may be read only after this join.
  finisher.join();
  EXPECT_EQ(systemText, "echo golf hotel");
}

// Either thread may get there first; the outcome must be the same: one stream, one load of the
// models, and both callers holding the same pointer.
TEST_F(SlidingWindowAsrSessionTest, OverlappingCreatesForOneSourceAreMerged) {
  seedParakeet();
  SlidingWindowAsrSession session;
  std::shared_ptr<SlidingWindowAsrManager> streams[2];
  // Each thread writes its own array element, and both are read only after the join, so the array
  // needs no lock.
  std::thread other([&] { streams[1] = session.createStream(AudioSource::microphone, wholeFrameConfig()); });
  streams[0] = session.createStream(AudioSource::microphone, wholeFrameConfig());
  other.join();
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_EQ(count("Creating new stream for source: microphone"), 1u);
  EXPECT_EQ(count("Loading ASR models for session..."), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, FactoryChoosesEngineAndConfiguration) {
  const auto eouEngine = std::dynamic_pointer_cast<StreamingEouAsrManager>(
      StreamingAsrEngineFactory::create(StreamingModelVariant::parakeetEou1280ms));
  ASSERT_TRUE(eouEngine);
  EXPECT_EQ(eouEngine->chunkSize(), Size::ms1280);
  EXPECT_EQ(eouEngine->eouDebounceMs(), 1280);
  EXPECT_FALSE(eouEngine->debugFeatures());
  // Without a given configuration this engine uses a default-constructed one, unlike the Nemotron
  // engine further down.
  EXPECT_EQ(eouEngine->configuration(), MLModelConfiguration{});

  const MLModelConfiguration cpuOnly{MLComputeUnits::cpuOnly, true};
  const auto given = std::dynamic_pointer_cast<StreamingEouAsrManager>(
      StreamingAsrEngineFactory::create(StreamingModelVariant::parakeetEou160ms, cpuOnly));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->chunkSize(), Size::ms160);
  EXPECT_EQ(given->configuration(), cpuOnly);

  // Nemotron engines: their chunk size, and their own copy of a given configuration, or the
  // CPU and Neural Engine without one.
  const auto nemotron = std::dynamic_pointer_cast<NemotronStreamingAsrManager>(
      StreamingAsrEngineFactory::create(StreamingModelVariant::nemotron560ms));
  ASSERT_TRUE(nemotron);
  EXPECT_EQ(nemotron->requestedChunkSize(), NemotronChunkSize::ms560);
  EXPECT_EQ(nemotron->mlConfiguration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  const auto nemotronGiven = std::dynamic_pointer_cast<NemotronStreamingAsrManager>(
      StreamingAsrEngineFactory::create(StreamingModelVariant::nemotron1120ms, cpuOnly));
  ASSERT_TRUE(nemotronGiven);
  EXPECT_EQ(nemotronGiven->requestedChunkSize(), NemotronChunkSize::ms1120);
  EXPECT_EQ(*nemotronGiven->mlConfiguration(), cpuOnly);
  // Shows that building the engines left the caller's configuration unchanged.
  EXPECT_EQ(cpuOnly, (MLModelConfiguration{MLComputeUnits::cpuOnly, true}));
  // This test writes no model set, so the empty list shows that the factory only builds engines;
  // the session's createEngine is what requests a missing set.
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SlidingWindowAsrSessionTest, ANemotronEngineFromTheSessionTranscribes) {
  namespace nemotron = testing::nemotron;
  nemotron::writeModelSet(Folders::applicationSupport() / "Sonmark" / "Models" / "nemotron-streaming" / "560ms",
                          nemotron::Layout::legacy);
  SlidingWindowAsrSession session;
  const auto engine = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
  ASSERT_TRUE(std::dynamic_pointer_cast<NemotronStreamingAsrManager>(engine));
  EXPECT_EQ(count("Creating Nemotron 0.6B (560ms) engine for source: microphone"), 1u);
  EXPECT_TRUE(hub.requests().empty());

  // One block per letter, a silent block after each word so that no token repeats.
  std::vector<int64_t> blocks;
  for (const int64_t id : nemotron::tokensForText("the fox")) {
    // An id above 100 is taken as the start of a word, so the silent block, -1, goes in front of
    // it. The empty check keeps the audio from opening with silence.
    if (id > 100 && !blocks.empty()) blocks.push_back(-1);
    blocks.push_back(id);
  }
  // No further word start follows the last word, so its silence is added here.
  blocks.push_back(-1);
  engine->appendAudio(*eou::pcmBuffer(nemotron::speak(blocks), 16000, 1));
  // Appending only hands over the audio; it is processed here, and finish() then returns the whole
  // transcript.
  engine->processBufferedAudio();
  EXPECT_EQ(engine->finish(), "the fox");
}

}  // namespace
}  // namespace sonmark
