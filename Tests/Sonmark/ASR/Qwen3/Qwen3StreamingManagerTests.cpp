/*
 * Drives Qwen3StreamingManager with a recogniser double whose answer carries the number of samples
 * it was given, so a transcript shows how much of the buffer reached the recogniser. Audio goes in
 * through addAudio, and the tests compare the returned results and the stored transcript and
 * duration with the calls the double recorded. The last two tests hold one addAudio inside the
 * double on a second thread while reset or finish runs on the first. That needs a fixed order:
 * holdNext, start the thread, waitUntilHeld, act on the stream, release.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/ASR/Qwen3/Qwen3AsrError.h"
#include "Sonmark/ASR/Qwen3/Qwen3StreamingManager.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using Language = Qwen3AsrConfig::Language;

// Answers "heard <samples>" and records every call; can fail, or hold a call until released.
class RecognizerDouble : public Qwen3AsrManager {
 public:
  using Qwen3AsrManager::transcribe;

  struct Call {
    std::size_t samples;
    std::optional<Language> language;
    int64_t maxNewTokens;
  };

  // The call is recorded before the failure check, so a run that throws still counts in calls().
  std::string transcribe(std::span<const float> audio, std::optional<Language> language,
                         int64_t maxNewTokens) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({audio.size(), language, maxNewTokens});
    if (failNext_) {
      // Cleared before the throw, so one failNext() fails one call and a retry succeeds.
      failNext_ = false;
      throw Qwen3AsrError::generationFailed("double failed");
    }
    if (holdPending_) {
      // Cleared before the wait, so a second call that arrives during the hold passes straight
      // through.
      holdPending_ = false;
      held_ = true;
      changed_.notify_all();
      // The wait unlocks mutex_ while it blocks. Without that, release() and an overlapping
      // transcribe could not get the lock. The predicate covers a release that comes early and
      // spurious wakeups.
      changed_.wait(lock, [&] { return released_; });
    }
    return "heard " + std::to_string(audio.size());
  }

  // Returns a copy made under the lock, so a test can walk it while another thread is still
  // calling transcribe.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::size_t> sampleCounts() const {
    std::vector<std::size_t> counts;
    for (const auto& call : calls()) counts.push_back(call.samples);
    return counts;
  }
  void failNext() {
    std::lock_guard lock(mutex_);
    failNext_ = true;
  }
  // The next call waits inside the recogniser until release(); later calls pass.
  void holdNext() {
    std::lock_guard lock(mutex_);
    holdPending_ = true;
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool failNext_ = false;
  bool holdPending_ = false;
  bool held_ = false;
  // Neither held_ nor released_ is ever set back, so one double supports a single hold.
  bool released_ = false;
};

// Sixteen samples per millisecond: 0.5 s gives 8000 samples and 0.1 s gives 1600.
std::vector<float> seconds(double duration) { return std::vector<float>(static_cast<std::size_t>(duration * 16000), 0.1f); }

class Qwen3StreamingManagerTest : public ::testing::Test {
 protected:
  // Managers made in one test share the same recogniser, so its call list runs on from one manager
  // to the next.
  Qwen3StreamingManager make(Qwen3StreamingConfig config = {}) { return Qwen3StreamingManager(recognizer, config); }

  testing::ScopedLogCapture log;
  // googletest builds a new fixture for each test, so calls and flags start empty there.
  std::shared_ptr<RecognizerDouble> recognizer = std::make_shared<RecognizerDouble>();
};

// A result is due once 2 s of new audio has come in, which is each fourth block. The transcript
// covers the whole buffer, not just the new part: block 8 gives 8 * 8000 = 64000 samples.
TEST_F(Qwen3StreamingManagerTest, HalfSecondBlocksTranscribeEveryTwoSeconds) {
  Qwen3StreamingConfig config;
  config.language = Language::german;
  auto streaming = make(config);
  std::vector<int> produced;
  for (int block = 1; block <= 12; ++block) {
    if (const auto result = streaming.addAudio(seconds(0.5))) {
      produced.push_back(block);
      EXPECT_EQ(result->transcript, "heard " + std::to_string(block * 8000));
      EXPECT_DOUBLE_EQ(result->audioDuration, block * 0.5);
      EXPECT_FALSE(result->isFinal);
    }
  }
  EXPECT_EQ(produced, (std::vector<int>{4, 8, 12}));
  for (const auto& call : recognizer->calls()) {
    EXPECT_EQ(call.language, Language::german);
    EXPECT_EQ(call.maxNewTokens, 512);
  }
  EXPECT_EQ(streaming.currentTranscript(), "heard 96000");
  EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 6.0);
  EXPECT_TRUE(log.sink().contains("Streaming update: 6.0s audio -> \"heard 96000...\""));
}

TEST_F(Qwen3StreamingManagerTest, OneLongBlockTranscribesAtOnce) {
  auto streaming = make();
  // Audio worth more than two chunks still makes one result over all 80000 samples. It is not
  // split into 2 s runs.
  const auto result = streaming.addAudio(seconds(5.0));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->transcript, "heard 80000");
}

TEST_F(Qwen3StreamingManagerTest, TheBufferIsCutToThirtySecondsBeforeTranscribing) {
  auto streaming = make();
  // The trim waits until a run is due. At 31 s nothing is cut; at 32 s the buffer holds 512000
  // samples, and 32000 go at once to leave 480000. A cut after each block would have logged 16000.
  for (int second = 1; second <= 36; ++second) streaming.addAudio(seconds(1.0));
  std::vector<std::size_t> expected;
  for (int second = 2; second <= 30; second += 2) expected.push_back(static_cast<std::size_t>(second) * 16000);
  for (int second = 32; second <= 36; second += 2) expected.push_back(480000);
  EXPECT_EQ(recognizer->sampleCounts(), expected);
  EXPECT_TRUE(log.sink().contains("Trimmed 32000 samples to stay under 30.000000s limit"));
}

TEST_F(Qwen3StreamingManagerTest, MinimumBufferComesFirst) {
  Qwen3StreamingConfig config;
  config.minAudioSeconds = 2.0;
  auto streaming = make(config);
  EXPECT_FALSE(streaming.addAudio(seconds(1.5)));
  // 24000 + 8000 samples is exactly 2.0 s, so reaching the minimum is enough; it need not be
  // exceeded.
  const auto result = streaming.addAudio(seconds(0.5));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->transcript, "heard 32000");
}

TEST_F(Qwen3StreamingManagerTest, FinishCases) {
  {
    SCOPED_TRACE("fresh wrapper");
    auto streaming = make();
    const auto result = streaming.finish();
    EXPECT_EQ(result.transcript, "");
    EXPECT_EQ(result.audioDuration, 0.0);
    EXPECT_TRUE(result.isFinal);
    // This block has to stay first: the recogniser is shared, and later blocks add calls to it.
    EXPECT_TRUE(recognizer->calls().empty());
  }
  {
    SCOPED_TRACE("right after a result");
    auto streaming = make();
    ASSERT_TRUE(streaming.addAudio(seconds(2.0)));
    // No audio has arrived since the last result, so finish returns the stored transcript without
    // a second recogniser call.
    const auto result = streaming.finish();
    EXPECT_EQ(result.transcript, "heard 32000");
    EXPECT_TRUE(result.isFinal);
    EXPECT_EQ(recognizer->calls().size(), 1u);
  }
  {
    SCOPED_TRACE("new audio below the minimum");
    auto streaming = make();
    streaming.addAudio(seconds(0.5));
    const auto result = streaming.finish();
    EXPECT_EQ(result.transcript, "");
    EXPECT_DOUBLE_EQ(result.audioDuration, 0.5);
    // The one call is left over from the block before. This stream made none, though its 0.5 s is
    // still reported.
    EXPECT_EQ(recognizer->calls().size(), 1u);
  }
  {
    SCOPED_TRACE("new audio: the whole buffer, uncut");
    Qwen3StreamingConfig config;
    config.maxAudioSeconds = 2.0;
    auto streaming = make(config);
    ASSERT_TRUE(streaming.addAudio(seconds(2.0)));
    streaming.addAudio(seconds(0.5));
    // The 0.5 s block was too short for a run of its own, so finish sends 32000 + 8000 samples,
    // although the limit is 32000.
    const auto result = streaming.finish();
    EXPECT_EQ(result.transcript, "heard 40000");
    EXPECT_DOUBLE_EQ(result.audioDuration, 2.5);
    EXPECT_TRUE(log.sink().contains("Streaming finished: 2.5s audio"));
    // A successful finish also clears the stream, so the manager starts again from nothing.
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_EQ(streaming.currentAudioDuration(), 0.0);
  }
}

TEST_F(Qwen3StreamingManagerTest, ResetAndConfigure) {
  auto streaming = make();
  ASSERT_TRUE(streaming.addAudio(seconds(2.0)));
  Qwen3StreamingConfig config;
  config.chunkSeconds = 1.0;
  // Changing the configuration in mid-stream keeps the audio and transcript gathered so far.
  streaming.configure(config);
  EXPECT_EQ(streaming.currentTranscript(), "heard 32000");
  EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 2.0);
  EXPECT_TRUE(streaming.addAudio(seconds(1.0)));  // the new chunk length applies
  streaming.reset();
  EXPECT_EQ(streaming.currentTranscript(), "");
  EXPECT_EQ(streaming.currentAudioDuration(), 0.0);
  EXPECT_FALSE(streaming.addAudio(seconds(0.5)));  // the counter started over
}

TEST_F(Qwen3StreamingManagerTest, FailuresKeepTheAudioAndTheStream) {
  auto streaming = make();
  recognizer->failNext();
  EXPECT_THROW(streaming.addAudio(seconds(2.0)), Qwen3AsrError);
  // The audio was added to the buffer before the recogniser threw, so it is still there.
  EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 2.0);
  // The counter kept its value, so the next block tries again.
  const auto retried = streaming.addAudio(seconds(0.1));
  ASSERT_TRUE(retried);
  // 32000 kept samples plus 1600 new ones. A block of 0.1 s alone would be far from due.
  EXPECT_EQ(retried->transcript, "heard 33600");

  // Without new audio finish would not call the recogniser, and the failure set up next would not
  // occur.
  streaming.addAudio(seconds(0.5));
  recognizer->failNext();
  EXPECT_THROW(streaming.finish(), Qwen3AsrError);
  EXPECT_EQ(streaming.currentTranscript(), "heard 33600");
  // 2.0 + 0.1 + 0.5 s: a finish that throws clears neither the audio nor the transcript.
  EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 2.6);
}

TEST_F(Qwen3StreamingManagerTest, ARunOverlappingResetLeavesTheNewStreamAlone) {
  auto streaming = make();
  recognizer->holdNext();
  // The async policy is needed. A deferred task would not start before get(), and waitUntilHeld()
  // would block forever.
  auto stale = std::async(std::launch::async, [&] { return streaming.addAudio(seconds(2.0)); });
  recognizer->waitUntilHeld();
  // The wrapper is free while the recogniser runs.
  streaming.reset();
  EXPECT_FALSE(streaming.addAudio(seconds(1.0)));
  recognizer->release();
  const auto result = stale.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->transcript, "heard 32000");  // returned to its caller…
  EXPECT_EQ(streaming.currentTranscript(), "");   // …but not written into the new stream
  EXPECT_DOUBLE_EQ(streaming.currentAudioDuration(), 1.0);
  // The new stream's counter was not zeroed by the stale run: one more second is due.
  const auto fresh = streaming.addAudio(seconds(1.0));
  ASSERT_TRUE(fresh);
  // Both seconds belong to the new stream: 16000 + 16000 samples, with none of the stale 2 s among
  // them.
  EXPECT_EQ(fresh->transcript, "heard 32000");
}

TEST_F(Qwen3StreamingManagerTest, ARunOverlappingFinishLeavesTheNextStreamAlone) {
  auto streaming = make();
  ASSERT_TRUE(streaming.addAudio(seconds(2.0)));
  recognizer->holdNext();
  // The buffer now holds 4 s, so the held run has already been given 64000 samples.
  auto stale = std::async(std::launch::async, [&] { return streaming.addAudio(seconds(2.0)); });
  recognizer->waitUntilHeld();
  // finish transcribes the audio added since the last result itself, and ends the stream.
  const auto final = streaming.finish();
  EXPECT_EQ(final.transcript, "heard 64000");
  EXPECT_TRUE(final.isFinal);
  recognizer->release();
  EXPECT_EQ(stale.get()->transcript, "heard 64000");
  EXPECT_EQ(streaming.currentTranscript(), "");
  EXPECT_EQ(streaming.currentAudioDuration(), 0.0);
}

}  // namespace
}  // namespace sonmark
