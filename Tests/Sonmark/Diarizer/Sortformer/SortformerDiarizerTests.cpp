/*
 * Drives SortformerDiarizer from end to end on generated speech whose turns are known, with
 * fixture models. Audio enters either in pieces through process(), closed by finalizeSession(), or
 * as a whole recording through processComplete(), and both routes must give the same finalized
 * predictions. Other tests cover calls without a model, a failure in mid-stream, speaker enrolment
 * and concurrent readers. The expected counts follow from 16 kHz audio, frames of 1280 samples
 * (0.08 s) and, in the default config, chunks of 6 core frames with 7 frames of right context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerDiarizer.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Support/Fixtures/Diarizer/SortformerFixtures.h"
#include "Support/TestEnvironment.h"
#include "Support/WavFile.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace sf = testing::sortformer;
using sf::Voice;

// Speaker slots per frame: a flat prediction array holds N values for each frame.
constexpr std::int64_t N = 4;

// A 2.0 s, B 1.6 s, A 1.2 s, silence 0.8 s, B 2.0 s: every turn on a frame boundary.
const std::vector<sf::Turn> kTurns = {
    {Voice::a, 2.0}, {Voice::b, 1.6}, {Voice::a, 1.2}, {Voice::silence, 0.8}, {Voice::b, 2.0}};

struct Segment {
  std::int64_t speaker;
  double start, end;
};
// Follows from kTurns by adding up the durations, with A in slot 0 and B in slot 1: the second A
// turn starts at 2.0 + 1.6 = 3.6. Rows are grouped by speaker because segmentsOf walks the
// speakers first.
const std::vector<Segment> kWritten = {{0, 0.0, 2.0}, {0, 3.6, 4.8}, {1, 2.0, 3.6}, {1, 5.6, 7.6}};

const SortformerModels& sharedModels(const sf::Options& options = {},
                                     const SortformerConfig& config = SortformerConfig::defaultConfig()) {
  static std::map<std::string, std::unique_ptr<SortformerModels>> cache;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& entry = cache[options.name];
  if (!entry) {
    entry = std::make_unique<SortformerModels>(config, testing::loadFixtureModel(sf::sortformerFixture(options)), 0.0);
  }
  return *entry;
}

std::shared_ptr<SortformerDiarizer> makeDiarizer(const sf::Options& options = {},
                                                 SortformerConfig config = SortformerConfig::defaultConfig()) {
  auto diarizer = std::make_shared<SortformerDiarizer>(config);
  // Each diarizer gets its own model set: the input arrays are per set.
  diarizer->initialize(SortformerModels(config, sharedModels(options, config).mainModel(), 0.0));
  return diarizer;
}

// Returns "no error" when nothing is thrown, so a missing exception shows up as a readable
// mismatch in the caller's comparison.
std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

std::vector<Segment> segmentsOf(const DiarizerTimeline& timeline) {
  std::vector<Segment> segments;
  for (const auto& [index, speaker] : timeline.speakers()) {
    for (const auto& segment : speaker->finalizedSegments()) {
      segments.push_back({index, segment.startTime(), segment.endTime()});
    }
  }
  return segments;
}

// Segments are compared by position, so speakers must come in index order and their segments in
// time order. The tolerance is one frame of 0.08 s plus a little for rounding. A size mismatch
// leaves this helper before the indexing, but the calling test goes on.
void expectWrittenTurns(const DiarizerTimeline& timeline) {
  const auto segments = segmentsOf(timeline);
  ASSERT_EQ(segments.size(), kWritten.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].speaker, kWritten[i].speaker);
    EXPECT_NEAR(segments[i].start, kWritten[i].start, 0.081);
    EXPECT_NEAR(segments[i].end, kWritten[i].end, 0.081);
  }
}

// The last piece is cut to what remains. The session is not finalized here, so the result lacks
// the end of the audio until the caller runs finalizeSession().
std::vector<float> streamInPieces(SortformerDiarizer& diarizer, const std::vector<float>& audio, std::size_t piece,
                                  std::optional<double> rate = std::nullopt) {
  for (std::size_t at = 0; at < audio.size(); at += piece) {
    diarizer.process(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), rate);
  }
  return diarizer.timeline()->finalizedPredictions();
}

// Streaming

TEST(SortformerDiarizerTest, FirstUpdateAtTheFirstWholeChunk) {
  auto diarizer = makeDiarizer();
  EXPECT_EQ(diarizer->targetSampleRate(), 16000);
  EXPECT_EQ(diarizer->numSpeakers(), 4);
  EXPECT_NEAR(*diarizer->modelFrameHz(), 12.5, 1e-5);
  const auto audio = sf::speak(kTurns);
  // The first chunk has no left context and needs (6 + 7) * 8 = 104 mel rows. The last row is
  // centred at 103 * 160 = 16480 and its 400-sample window reaches 200 further, so 16680 samples
  // are needed and 16679 are one short.
  EXPECT_FALSE(diarizer->process(std::span<const float>(audio).first(16679), std::nullopt));
  const auto update = diarizer->process(std::span<const float>(audio).subspan(16679, 1), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.startFrame, 0);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
  EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
  EXPECT_FLOAT_EQ(update->chunkResult.finalizedPredictions[0], 0.9f);  // A
  EXPECT_EQ(diarizer->numFramesProcessed(), 6);
  // Each further chunk needs 6 * 8 = 48 new mel rows, or 48 * 160 = 7680 samples. Its 7 tentative
  // frames replace the earlier ones, so the timeline count stays at 7.
  const auto next = diarizer->process(std::span<const float>(audio).subspan(16680, 7680), std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chunkResult.startFrame, 6);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
}

TEST(SortformerDiarizerTest, PieceSizesDoNotMatterAndTheModelSeesTheLoadersChunks) {
  const auto audio = sf::speak(kTurns);
  std::vector<float> reference;
  // The first size sets the reference and the others must equal it exactly. Single-sample pieces
  // put the most strain on the buffering between calls.
  for (std::size_t piece : {16000u, 1000u, 160u, 1u}) {
    SCOPED_TRACE(piece);
    auto diarizer = makeDiarizer();
    const auto streamed = streamInPieces(*diarizer, audio, piece);
    if (reference.empty()) {
      reference = streamed;
      EXPECT_EQ(reference.size(), static_cast<std::size_t>(diarizer->numFramesProcessed() * N));
    } else {
      EXPECT_EQ(streamed, reference);
    }
  }

  // The same chunks straight from the whole-recording loader leave the same state.
  auto diarizer = makeDiarizer();
  streamInPieces(*diarizer, audio, 4000);
  const auto streamedState = diarizer->state();
  const SortformerConfig config = SortformerConfig::defaultConfig();
  const SortformerModels models(config, sharedModels().mainModel(), 0.0);
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  SortformerFeatureLoader loader(config, audio);
  std::vector<float> confirmed;
  // Runs the streaming loop by hand. The model reads the cache and fifo left by the previous
  // round, so it must run before streamingUpdate changes them. The offsets count mel rows and are
  // divided by 8 to give encoder frames; 512 is the width of one embedding.
  while (auto chunk = loader.next()) {
    const auto output = models.runMainModel(chunk->chunkFeatures, chunk->chunkLength, state.spkcache,
                                            state.spkcacheLength, state.fifo, state.fifoLength, config);
    const auto update = updater.streamingUpdate(
        state, std::span<const float>(output.chunkEmbeddings).first(output.chunkLength * 512), output.predictions,
        chunk->leftOffset / 8, chunk->rightOffset / 8);
    confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
  }
  EXPECT_EQ(confirmed, reference);
  ASSERT_EQ(state.fifoLength, streamedState.fifoLength);
  ASSERT_EQ(state.spkcacheLength, streamedState.spkcacheLength);
  for (std::size_t i = 0; i < state.fifo.size(); ++i) {
    // Stored embeddings may differ by a small relative and absolute amount, while the predictions
    // compared above must be equal.
    ASSERT_NEAR(state.fifo[i], streamedState.fifo[i], std::abs(state.fifo[i]) * 1e-5f + 1e-3f) << i;
  }
  for (std::size_t i = 0; i < state.spkcache.size(); ++i) {
    ASSERT_NEAR(state.spkcache[i], streamedState.spkcache[i], std::abs(state.spkcache[i]) * 1e-5f + 1e-3f) << i;
  }
}

TEST(SortformerDiarizerTest, FinalizeSessionPutsEveryFrameOfTheAudioOnTheTimeline) {
  const auto audio = sf::speak(kTurns);
  auto diarizer = makeDiarizer();
  streamInPieces(*diarizer, audio, 1600);
  const auto last = diarizer->finalizeSession();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tentativeFrameCount, 0);
  // Rounds up to whole frames: 121600 samples give exactly 95. The 20001 samples used below fill
  // 15 frames (19200 samples) and start another, which makes 16.
  const auto frames = static_cast<std::int64_t>((audio.size() + 1279) / 1280);
  EXPECT_EQ(diarizer->numFramesProcessed(), frames);
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), frames);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
  expectWrittenTurns(*diarizer->timeline());

  // A stream whose length is not a whole frame: the partial last frame counts.
  auto odd = makeDiarizer();
  const std::vector<float> shortAudio(audio.begin(), audio.begin() + 20001);
  odd->process(shortAudio, std::nullopt);
  odd->finalizeSession();
  EXPECT_EQ(odd->timeline()->numFinalizedFrames(), 16);

  // 48 kHz input: the same segments.
  auto resampled = makeDiarizer();
  streamInPieces(*resampled, sf::speak(kTurns, 48000), 4800, 48000.0);
  resampled->finalizeSession();
  expectWrittenTurns(*resampled->timeline());

  auto fresh = makeDiarizer();
  // Finalizing a session that received no audio is not an error: it returns no update and leaves
  // the timeline empty.
  EXPECT_FALSE(fresh->finalizeSession());
  EXPECT_EQ(fresh->timeline()->numFinalizedFrames(), 0);
}

TEST(SortformerDiarizerTest, WithoutAModel) {
  // The timeline config asks for 2 speakers, but the speaker count of the Sortformer config wins,
  // as the check for 4 shows.
  SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::defaultConfig(2, 0.1f));
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
  const std::string message = "Sortformer diarizer not initialized. Call initialize() first.";
  EXPECT_EQ(errorText([&] { diarizer.process(); }), message);
  EXPECT_EQ(errorText([&] { diarizer.finalizeSession(); }), message);
  EXPECT_EQ(errorText([&] { diarizer.processComplete(std::vector<float>(100), std::nullopt, std::nullopt, true, {}); }),
            message);
  EXPECT_EQ(errorText([&] { diarizer.enrollSpeaker(std::vector<float>(100), std::nullopt, "x", false); }), message);
  diarizer.addAudio(std::vector<float>(20000, 0.0f));  // buffered without a model
  EXPECT_EQ(errorText([&] { diarizer.process(); }), message);

  auto loaded = makeDiarizer();
  // Cleanup also empties the streaming state, and later calls fail just as they do before the
  // first initialize().
  loaded->cleanup();
  EXPECT_FALSE(loaded->isAvailable());
  EXPECT_TRUE(loaded->state().meanSilenceEmbedding.empty());
  EXPECT_EQ(errorText([&] { loaded->process(); }), message);
}

TEST(SortformerDiarizerTest, EarlierChunksArePublishedWhenALaterOneFails) {
  if (testing::fixturesAreMLPrograms()) GTEST_SKIP() << "an ML program cannot raise on a value";
  sf::Options options;
  options.name = "SortformerMarker";
  options.raiseOnMarker = true;
  auto diarizer = makeDiarizer(options);
  // The marker lies only under the third chunk (rows 88 … 199).
  auto audio = sf::speak({{Voice::a, 1.625}, {Voice::marker, 0.125}, {Voice::a, 0.75}});
  // One call carries enough audio for three chunks. The first two finalize 6 frames each, which
  // gives 12, and the second leaves 7 tentative frames. The exception from the third must not undo
  // these results.
  EXPECT_THROW(diarizer->process(audio, std::nullopt), std::exception);
  EXPECT_EQ(diarizer->numFramesProcessed(), 12);
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 12);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
}

TEST(SortformerDiarizerTest, InitializeFromAPath) {
  testing::TemporaryDirectory folder;
  const auto bundle = testing::writeModelBundle(folder.path(), sf::sortformerFixture());
  SortformerDiarizer diarizer(SortformerConfig::defaultConfig());
  diarizer.initialize(bundle);
  EXPECT_TRUE(diarizer.isAvailable());
  std::stop_source stop;
  // The stop is requested before the load begins, so initialize() has to notice it and leave the
  // diarizer without a model.
  stop.request_stop();
  SortformerDiarizer cancelled(SortformerConfig::defaultConfig());
  EXPECT_THROW(cancelled.initialize(bundle, std::nullopt, stop.get_token()), CancellationError);
  EXPECT_FALSE(cancelled.isAvailable());
}

// Whole recordings

TEST(SortformerDiarizerTest, WholeRecordingsMatchTheStream) {
  const auto audio = sf::speak(kTurns);
  auto streamed = makeDiarizer();
  streamInPieces(*streamed, audio, 16000);
  streamed->finalizeSession();

  auto whole = makeDiarizer();
  std::vector<std::array<std::int64_t, 3>> progress;
  const auto timeline = whole->processComplete(audio, std::nullopt, std::nullopt, true,
                                               [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                                 progress.push_back({done, total, chunks});
                                               });
  // The returned timeline is the diarizer's own object, not a copy, so a later run on this
  // diarizer may change what the caller holds.
  EXPECT_EQ(timeline, whole->timeline());
  EXPECT_EQ(timeline->finalizedPredictions(), streamed->timeline()->finalizedPredictions());
  EXPECT_EQ(whole->numFramesProcessed(), 95);
  // 95 frames in steps of 6 take 16 chunks. The last step would report 16 * 7680 = 122880 samples,
  // so progress is capped at the 121600 that exist.
  ASSERT_EQ(progress.size(), 16u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i][0], std::min<std::int64_t>(7680 * static_cast<std::int64_t>(i + 1), 121600));
    EXPECT_EQ(progress[i][1], 121600);
    EXPECT_EQ(progress[i][2], static_cast<std::int64_t>(i + 1));
  }
  expectWrittenTurns(*timeline);

  testing::TemporaryDirectory folder;
  const fs::path wav = folder.path() / "turns.wav";
  testing::writeWav(wav, sf::speak(kTurns, 44100), 44100, 2);
  auto fromFile = makeDiarizer();
  expectWrittenTurns(*fromFile->processComplete(wav, std::nullopt, true, {}));
  EXPECT_THROW(fromFile->processComplete(folder.path() / "missing.wav", std::nullopt, true, {}), std::exception);
}

TEST(SortformerDiarizerTest, WholeRecordingLengths) {
  auto diarizer = makeDiarizer();
  // 16000 samples are 12.5 frames and count as 13. The diarizer is reused below and reports 13
  // again, not 26, because each whole recording starts its frame count afresh.
  const auto second = sf::speak({{Voice::a, 1.0}});
  diarizer->processComplete(second, std::nullopt, std::nullopt, true, {});
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 13);
  EXPECT_EQ(diarizer->numFramesProcessed(), 13);

  // Too short for a chunk with its right context: still every frame, tentative until finalized.
  diarizer->processComplete(second, std::nullopt, std::nullopt, false, {});
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 0);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 13);
  EXPECT_EQ(diarizer->numFramesProcessed(), 13);

  const auto empty = diarizer->processComplete(std::vector<float>{}, std::nullopt, std::nullopt, true, {});
  EXPECT_EQ(empty->numFrames(), 0);
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);

  sf::Options high;
  high.name = sf::kHighContextName;
  high.highContext = true;
  auto wide = makeDiarizer(high, SortformerConfig::highContextV2_1());
  // Twenty seconds are 250 frames, fewer than the 340 core and 40 right-context frames of a full
  // high-context chunk, so this recording has to be handled as a short one.
  const auto twenty = sf::speak({{Voice::a, 10.0}, {Voice::b, 10.0}});
  wide->processComplete(twenty, std::nullopt, std::nullopt, true, {});
  EXPECT_EQ(wide->timeline()->numFinalizedFrames(), 250);
}

TEST(SortformerDiarizerTest, KeepRulesAndTheDebugLine) {
  const auto audio = sf::speak(kTurns);
  auto diarizer = makeDiarizer();
  diarizer->process(audio, std::nullopt);
  EXPECT_FALSE(diarizer->timeline()->speakers().empty());
  // After streaming, absent means start afresh: speakers and model state go.
  diarizer->processComplete(std::vector<float>(8000, 0.0f), std::nullopt, std::nullopt, true, {});
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());
  EXPECT_EQ(diarizer->state().spkcacheLength, 0);

  diarizer->reset();
  diarizer->processComplete(audio, std::nullopt, std::nullopt, false, {});
  EXPECT_GT(diarizer->timeline()->numTentativeFrames(), 0);
  EXPECT_EQ(diarizer->numFramesProcessed(), 95);
  // Holds on to the speaker objects so that the next run can be checked for keeping the same ones,
  // not merely equal ones.
  const auto speakers = diarizer->timeline()->speakers();
  const auto cache = diarizer->state().spkcache;
  // Kept explicitly: the same speaker objects and the state the last run left.
  diarizer->processComplete(std::vector<float>(8000, 0.0f), std::nullopt, true, true, {});
  EXPECT_EQ(diarizer->timeline()->speakers().at(0), speakers.at(0));
  // Dropped explicitly, even right after a reset.
  diarizer->reset();
  diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {});
  diarizer->processComplete(std::vector<float>(8000, 0.0f), std::nullopt, false, true, {});
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());

  SortformerConfig debug = SortformerConfig::defaultConfig();
  debug.debugMode = true;
  auto noisy = makeDiarizer({}, debug);
  ::testing::internal::CaptureStdout();
  noisy->processComplete(sf::speak({{Voice::a, 1.0}}), std::nullopt, std::nullopt, true, {});
  // 13 frames in steps of 6 take 3 chunks, and 13 * 4 speakers give 52 probabilities.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[DEBUG] Phase 2 complete: diarizerChunks=3, totalProbs=52, totalFrames=13\n");
}

// Enrolment

TEST(SortformerDiarizerTest, EnrolmentRefusals) {
  testing::ScopedLogCapture log;
  auto diarizer = makeDiarizer();
  // Empty audio is refused for lack of speech, not for being too short, which is the reason given
  // for the half second below.
  EXPECT_EQ(diarizer->enrollSpeaker(std::vector<float>{}, std::nullopt, "alice", false), nullptr);
  EXPECT_TRUE(log.sink().contains("Failed to enroll speaker named 'alice' because no speech detected"));
  EXPECT_EQ(diarizer->state().fifoLength, 0);

  const auto half = sf::speak({{Voice::a, 0.5}});
  EXPECT_EQ(diarizer->enrollSpeaker(half, std::nullopt, std::nullopt, false), nullptr);
  // The stated minimum is the first chunk with its right context: 13 frames * 0.08 s = 1.04 s.
  EXPECT_TRUE(log.sink().contains("Failed to enroll speaker (no name): not enough audio was provided. Please provide "
                                  "at least 1.04 seconds of speech."));
  // The half second is still buffered: 8 680 more samples complete the first chunk.
  EXPECT_FALSE(diarizer->process(std::vector<float>(8679, 0.0f), std::nullopt));
  EXPECT_TRUE(diarizer->process(std::vector<float>(1, 0.0f), std::nullopt));

  auto silent = makeDiarizer();
  // Two seconds are long enough for the model to run, so this refusal rests on its finding no
  // speech. The frames it processed must not count towards the session.
  EXPECT_EQ(silent->enrollSpeaker(std::vector<float>(32000, 0.0f), std::nullopt, "bob", false), nullptr);
  EXPECT_TRUE(log.sink().contains("Failed to enroll speaker named 'bob' because no speech detected"));
  EXPECT_EQ(silent->numFramesProcessed(), 0);
}

TEST(SortformerDiarizerTest, EnrolmentNamesTheSlotAndKeepsWhatTheModelLearned) {
  testing::ScopedLogCapture log;
  auto diarizer = makeDiarizer();
  // A speaks for 4.0 s and B for 0.5 s, so the name has to go to A's slot although B is heard as
  // well.
  const auto sample = sf::speak({{Voice::a, 3.0}, {Voice::b, 0.5}, {Voice::a, 1.0}});
  const auto alice = diarizer->enrollSpeaker(sample, std::nullopt, "alice", false);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->index(), 0);
  EXPECT_EQ(alice->name(), "alice");
  EXPECT_FALSE(alice->hasSegments());
  EXPECT_EQ(diarizer->timeline()->speakers().size(), 1u);  // B's slot is gone
  // Enrolment clears the timeline position but keeps the model's fifo, which lets later audio of
  // the same voice land in the named slot.
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_GT(diarizer->state().fifoLength, 0);
  EXPECT_TRUE(log.sink().contains("Enrolled speaker named 'alice' with 72000 samples (4.5s), spkcache="));

  // The keep argument is absent, yet alice survives. After an enrolment absence means keep,
  // whereas after plain streaming it means start afresh.
  const auto timeline = diarizer->processComplete(sf::speak(kTurns), std::nullopt, std::nullopt, true, {});
  const auto speakers = timeline->speakers();
  EXPECT_EQ(speakers.at(0), alice);
  EXPECT_EQ(speakers.at(0)->name(), "alice");
  EXPECT_TRUE(speakers.at(0)->hasSegments());

  // The named slot again: refused without overwriting, renamed with it.
  const auto again = sf::speak({{Voice::a, 2.0}});
  // A refused rename returns null and leaves the name alone, but the frame count still drops to 0,
  // so the results of the previous recording are not kept.
  EXPECT_EQ(diarizer->enrollSpeaker(again, std::nullopt, "carol", false), nullptr);
  EXPECT_TRUE(log.sink().contains("Failed to enroll speaker named 'carol': diarizer matched existing speaker 'alice' "
                                  "at index 0 and overwritingAssignedSpeakerName=false"));
  EXPECT_EQ(alice->name(), "alice");
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  const auto carol = diarizer->enrollSpeaker(again, std::nullopt, "carol", true);
  ASSERT_EQ(carol, alice);
  EXPECT_EQ(carol->name(), "carol");
  EXPECT_TRUE(log.sink().contains("Newly-enrolled speaker named 'carol' will overwrite the old one named alice at index 0"));
  // With overwriting allowed, enrolling without a name clears the existing one and still returns
  // the same speaker object.
  EXPECT_EQ(diarizer->enrollSpeaker(again, std::nullopt, std::nullopt, true), carol);
  EXPECT_EQ(carol->name(), std::nullopt);
}

TEST(SortformerDiarizerTest, ReadersWhileStreaming) {
  auto diarizer = makeDiarizer();
  const auto audio = sf::speak(kTurns);
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Each pass fetches the timeline again and holds it in a local while reading, so the
        // object outlives the loop over its speakers even if the diarizer were to replace it.
        const auto timeline = diarizer->timeline();
        for (const auto& [index, speaker] : timeline->speakers()) (void)speaker->finalizedSegments();
        (void)timeline->finalizedPredictions();
        (void)diarizer->numFramesProcessed();
        (void)diarizer->state();
      }
    });
  }
  streamInPieces(*diarizer, audio, 1000);
  diarizer->finalizeSession();
  // The flag ends the reader loops, and the join must come before the vector of threads is
  // destroyed, because destroying a joinable thread terminates the program. The last check shows
  // that reading did not disturb the result.
  done = true;
  for (auto& reader : readers) reader.join();
  expectWrittenTurns(*diarizer->timeline());
}

}  // namespace
}  // namespace sonmark
