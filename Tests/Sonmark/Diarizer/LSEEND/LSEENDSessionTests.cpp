/*
 * Runs streaming sessions and whole-recording inference on synthetic speech whose speaker turns
 * are known. Audio pushed into a session becomes feature rows, and the model commits a frame only
 * two rows later; until then the frame appears as a preview. finalize commits the remaining frames
 * and closes the session, and snapshot returns everything committed so far. Whole recordings,
 * streamed pieces and simulated streaming from files must arrive at the same frame counts and
 * speaker turns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LSEENDTestSupport.h"

namespace sonmark::testing::lseend {
namespace {

namespace fs = std::filesystem;

// The real speaker of each 0.1 s frame of the turns.
std::vector<int64_t> expectedTracks(const std::vector<Turn>& turns, int64_t frames) {
  std::vector<int64_t> tracks;
  for (int64_t k = 0; k < frames; ++k) {
    // A frame is judged by its start time, and turns are half-open. With turns of 0.5 s and 0.3 s,
    // frames 0 to 4 belong to the first, and frame 5 at 0.5 s already belongs to the second.
    // Silence and frames past the last turn give -1.
    const double time = 0.1 * static_cast<double>(k);
    double start = 0;
    int64_t track = -1;
    for (const auto& turn : turns) {
      if (time >= start && time < start + turn.seconds) track = turn.voice < 0 ? -1 : speakerOfVoice(turn.voice);
      start += turn.seconds;
    }
    tracks.push_back(track);
  }
  return tracks;
}

// Every frame matches, or differs only next to a change of speaker.
void expectFollowsTurns(const std::vector<int64_t>& actual, const std::vector<int64_t>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  int mismatches = 0;
  for (std::size_t k = 0; k < actual.size(); ++k) {
    if (actual[k] == expected[k]) continue;
    ++mismatches;
    // Closeness to a change is judged on the expected tracks alone, so a wrong switch in the
    // middle of a turn can't excuse itself.
    const bool nearChange = (k > 0 && expected[k - 1] != expected[k]) ||
                            (k + 1 < expected.size() && expected[k + 1] != expected[k]);
    EXPECT_TRUE(nearChange) << "frame " << k << ": " << actual[k] << " instead of " << expected[k];
  }
  EXPECT_LE(mismatches, 4);
}

using LSEENDSessionTests = LSEENDTest;

TEST_F(LSEENDSessionTests, OnlyTheEngineRate) {
  // The this-> is needed because the new local variable hides the fixture method of the same name,
  // even in its own initializer.
  const auto engine = this->engine();
  EXPECT_EQ(thrownMessage([&] { engine->createSession(16000); }),
            "Unsupported LS-EEND audio input: Stateful LS-EEND streaming expects 8000 Hz audio, received 16000 Hz.");
}

TEST_F(LSEENDSessionTests, PreviewRowsUntilTheLagIsFilled) {
  const auto engine = this->engine();
  const auto session = engine->createSession(8000);
  const auto audio = speak({{0, 1.0}});
  EXPECT_FALSE(session->pushAudio({}));

  // 688 samples complete feature row 0, and each further row takes 800. Rows 1 and 2 therefore
  // arrive at 1488 and 2288 samples, which is where the three pushes end.
  const auto first = session->pushAudio(std::span<const float>(audio).first(688));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->logits.rows(), 0);
  EXPECT_EQ(first->previewStartFrame, 0);
  EXPECT_EQ(first->previewProbabilities.rows(), 1);
  EXPECT_EQ(first->previewProbabilities.columns(), 4);
  EXPECT_EQ(session->totalFeatureFrames(), 1);

  // An empty push returns nothing, even while a preview is pending, and leaves the counters alone.
  EXPECT_FALSE(session->pushAudio({}));
  EXPECT_EQ(session->totalInputSamples(), 688);
  EXPECT_EQ(session->totalFeatureFrames(), 1);

  const auto second = session->pushAudio(std::span<const float>(audio).subspan(688, 800));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->probabilities.rows(), 0);
  EXPECT_EQ(second->previewStartFrame, 0);
  EXPECT_EQ(second->previewProbabilities.rows(), 2);

  // The third row fills the lag of two, so frame 0 is committed and the preview moves on to frames
  // 1 and 2. Committed and previewed frames never overlap.
  const auto third = session->pushAudio(std::span<const float>(audio).subspan(1488, 800));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->startFrame, 0);
  EXPECT_EQ(third->probabilities.rows(), 1);
  EXPECT_EQ(third->previewStartFrame, 1);
  EXPECT_EQ(third->previewProbabilities.rows(), 2);
  EXPECT_EQ(third->totalEmittedFrames, 1);
  EXPECT_DOUBLE_EQ(third->frameHz, 10.0);
  EXPECT_DOUBLE_EQ(third->durationSeconds, 2288.0 / 8000.0);

  // A piece without a new frame still shows the preview.
  const auto fourth = session->pushAudio(std::span<const float>(audio).subspan(2288, 10));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->probabilities.rows(), 0);
  EXPECT_EQ(fourth->previewProbabilities.rows(), 2);
}

TEST_F(LSEENDSessionTests, FinalizingWithoutAudio) {
  const auto session = engine()->createSession(8000);
  // Without audio there is no update to return, but the session is closed all the same. A second
  // finalize is allowed and also returns nothing, whereas a further push throws.
  EXPECT_FALSE(session->finalize());
  EXPECT_TRUE(session->isFinalized());
  const auto snapshot = session->snapshot();
  // Empty results keep their widths: 6 tracks in the full output, and 4 after the outer two are
  // cropped.
  EXPECT_EQ(snapshot.fullLogits.rows(), 0);
  EXPECT_EQ(snapshot.fullLogits.columns(), 6);
  EXPECT_EQ(snapshot.probabilities.rows(), 0);
  EXPECT_EQ(snapshot.probabilities.columns(), 4);
  EXPECT_FALSE(session->finalize());
  EXPECT_EQ(thrownMessage([&] { session->pushAudio(std::vector<float>(10, 0.0f)); }),
            "Unsupported LS-EEND audio input: Streaming session already finalized.");
}

TEST_F(LSEENDSessionTests, FinalizingCommitsEveryFrame) {
  const auto session = engine()->createSession(8000);
  const auto audio = speak({{0, 0.5}, {1, 0.3}, {-1, 0.0155}});  // 6524 samples
  session->pushAudio(audio);
  const auto last = session->finalize();
  ASSERT_TRUE(last);
  // No preview may remain, since finalize has committed the frames that were still held back by
  // the lag.
  EXPECT_TRUE(last->previewProbabilities.isEmpty());
  EXPECT_EQ(session->emittedFrames(), session->totalFeatureFrames());
  const auto snapshot = session->snapshot();
  EXPECT_EQ(snapshot.fullLogits.rows(), session->emittedFrames());
  EXPECT_EQ(snapshot.fullLogits.rows(), 8);  // round(10 × 0.8155) frames
  EXPECT_DOUBLE_EQ(snapshot.durationSeconds, static_cast<double>(audio.size()) / 8000.0);
  EXPECT_EQ(snapshot.fullProbabilities, snapshot.fullLogits.applyingSigmoid());
  EXPECT_EQ(snapshot.logits, LSEENDStreamingSession::cropRealTracks(snapshot.fullLogits));
}

TEST_F(LSEENDSessionTests, CroppingTracks) {
  // Cropping drops the first and last column. With two columns no track is left, and the result is
  // 0 × 0: the row count is dropped as well.
  const auto two = LSEENDStreamingSession::cropRealTracks(LSEENDMatrix(3, 2, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(two.rows(), 0);
  EXPECT_EQ(two.columns(), 0);
  EXPECT_EQ(LSEENDStreamingSession::cropRealTracks(LSEENDMatrix(2, 3, {1, 2, 3, 4, 5, 6})), LSEENDMatrix(2, 1, {2, 5}));
}

TEST_F(LSEENDSessionTests, RowsCommittedBeforeAFailingStepStay) {
  if (testing::fixturesAreMLPrograms()) GTEST_SKIP() << "an ML program cannot raise on a value";
  const auto session = engine({Variant::standard, 4})->createSession(8000);
  EXPECT_THROW(session->pushAudio(speak({{0, 1.0}})), MLModelError);
  // One second of audio is enough for ten rows, but the push stops at the failing step. Of the
  // four rows consumed before it, the lag of two leaves two committed. These remain readable, and
  // the session is not marked as finalized.
  EXPECT_EQ(session->emittedFrames(), 2);
  EXPECT_EQ(session->totalFeatureFrames(), 4);
  EXPECT_EQ(session->snapshot().fullLogits.rows(), 2);
  EXPECT_FALSE(session->isFinalized());
}

TEST_F(LSEENDSessionTests, WholeRecordingsEqualStreamedPieces) {
  const auto engine = this->engine();
  const auto audio = speak(conversation());
  const auto whole = engine->infer(audio, 8000);
  ASSERT_EQ(whole.probabilities.rows(), 35);
  EXPECT_DOUBLE_EQ(whole.durationSeconds, 3.5);
  expectFollowsTurns(activeTracks(whole.probabilities), expectedTracks(conversation(), 35));

  // The sizes are well below one 800-sample row, exactly one row, and ten rows. The logits are
  // compared for exact equality, so the way audio is cut must not influence even the rounding.
  for (std::size_t piece : {100u, 800u, 8000u}) {
    const auto session = engine->createSession(8000);
    for (std::size_t start = 0; start < audio.size(); start += piece) {
      session->pushAudio(std::span<const float>(audio).subspan(start, std::min(piece, audio.size() - start)));
    }
    session->finalize();
    const auto streamed = session->snapshot();
    EXPECT_EQ(streamed.fullLogits, whole.fullLogits) << piece;
  }

  // Resampling changes the samples slightly, so only the speaker turns are compared here and not
  // the logits.
  const auto resampled = engine->infer(speak(conversation(), 16000), 16000);
  expectFollowsTurns(activeTracks(resampled.probabilities), expectedTracks(conversation(), 35));
  EXPECT_EQ(thrownMessage([&] { engine->infer(audio, 0); }), "Unsupported LS-EEND audio input: Invalid sample rate 0.");
  EXPECT_EQ(engine->infer(std::vector<float>{}, 8000).fullLogits.rows(), 0);
}

TEST_F(LSEENDSessionTests, SimulatedStreaming) {
  const auto engine = this->engine();
  const fs::path wav = environment.root() / "two voices.wav";
  writeWav(wav, speak(conversation(), 44100), 44100, 2);
  const auto fromFile = engine->infer(wav);
  EXPECT_EQ(fromFile.probabilities.rows(), 35);
  expectFollowsTurns(activeTracks(fromFile.probabilities), expectedTracks(conversation(), 35));

  const fs::path wav8 = environment.root() / "two voices 8k.wav";
  writeWav(wav8, speak(conversation()), 8000, 1);
  const auto simulation = engine->simulateStreaming(wav8, 0.5);
  // 3.5 s in chunks of 0.5 s make seven updates, and the flush adds an eighth. The assertion also
  // guards the indexing below.
  ASSERT_EQ(simulation.updates.size(), 8u);
  int64_t emitted = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& entry = simulation.updates[i];
    EXPECT_EQ(entry.chunkIndex, static_cast<int64_t>(i) + 1);
    EXPECT_DOUBLE_EQ(entry.bufferSeconds, 0.5 * static_cast<double>(i + 1));
    EXPECT_FALSE(entry.flush);
    emitted += entry.numFramesEmitted;
    EXPECT_EQ(entry.totalFramesEmitted, emitted);
  }
  EXPECT_TRUE(simulation.updates.back().flush);
  EXPECT_EQ(simulation.updates.back().chunkIndex, 8);
  EXPECT_EQ(simulation.updates.back().totalFramesEmitted, 35);
  EXPECT_EQ(simulation.result.probabilities.rows(), 35);

  const fs::path odd = environment.root() / "odd.wav";
  writeWav(odd, std::vector<float>(1001, 0.0f), 8000, 1);
  // A third of a second is about 2667 samples, more than the file holds, so the first chunk is the
  // whole file: 1001 / 8000 = 0.125125 s, reported as 0.125.
  const auto thirds = engine->simulateStreaming(odd, 1.0 / 3.0);
  ASSERT_GE(thirds.updates.size(), 1u);
  EXPECT_DOUBLE_EQ(thirds.updates.front().bufferSeconds, 0.125);  // 1001 samples, in ms

  const fs::path tiny = environment.root() / "tiny.wav";
  writeWav(tiny, std::vector<float>(400, 0.0f), 8000, 1);
  // A chunk length of zero is raised to one sample instead of looping forever or failing. The
  // first update then covers 0.000125 s, which rounds to 0 ms.
  const auto samples = engine->simulateStreaming(tiny, 0);
  ASSERT_EQ(samples.updates.size(), 401u);  // one sample per chunk, then the flush
  EXPECT_DOUBLE_EQ(samples.updates[0].bufferSeconds, 0.0);
  EXPECT_DOUBLE_EQ(samples.updates[399].bufferSeconds, 0.05);
  EXPECT_TRUE(samples.updates[400].flush);
  // 400 samples are half a frame, and 10 × 0.05 = 0.5 rounds up to 1. Nothing can be emitted
  // earlier, because the first row needs 688 samples.
  EXPECT_EQ(samples.updates[400].numFramesEmitted, 1);

  const fs::path empty = environment.root() / "empty.wav";
  writeWav(empty, {}, 8000, 1);
  const auto none = engine->simulateStreaming(empty, 0.5);
  // An empty file doesn't even produce a flush update.
  EXPECT_TRUE(none.updates.empty());
  EXPECT_EQ(none.result.fullLogits.rows(), 0);

  // None of these gives a sample count that fits an integer. 1e300 is finite, so checking only for
  // NaN and infinity would let it through to the conversion.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    try {
      engine->simulateStreaming(wav, bad);
      ADD_FAILURE() << bad;
    } catch (const LSEENDError& error) {
      EXPECT_EQ(error.kind(), LSEENDError::Case::unsupportedAudio);
    }
  }
}

}  // namespace
}  // namespace sonmark::testing::lseend
