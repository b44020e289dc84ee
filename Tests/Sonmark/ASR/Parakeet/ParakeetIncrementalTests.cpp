/*
 * Tests incremental transcription from the bookkeeping up to whole sessions, including
 * pronunciation matching. ParakeetIncrementalState is checked alone for which samples each window
 * holds and which it lets go. Sessions are then fed audio through append, looked at through
 * preview and closed with finish, while a ForwardRecorder shows what reached the preprocessor.
 * Audio whose values encode their own position lets recorded input be traced back to sample
 * ranges. The pronunciation tests add a refiner callback and check the change between frames
 * counted in a chunk and frames counted over the whole recording.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/LongAudioTestSupport.h"
#include "Sonmark/ASR/Parakeet/ParakeetIncrementalSession.h"
#include "Sonmark/ASR/Parakeet/ParakeetIncrementalState.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Support/ExpectError.h"
#include "Support/Observers/ForwardRecorder.h"

namespace sonmark {
namespace {

using testing::ForwardRecorder;
using Range = std::pair<int64_t, int64_t>;

// Sample i holds i: every sample tells where it came from.
std::vector<float> indices(int64_t from, int64_t count) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  // Floats hold whole numbers exactly up to 16777216, far above the 500000 used here, so equality
  // checks are exact.
  for (int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(from + i);
  return samples;
}

// Bookkeeping

TEST(ParakeetIncrementalState, WindowsAndRetainedAudio) {
  ParakeetIncrementalState state;
  const auto audio = indices(0, 500000);
  state.appendSamples(std::span<const float>(audio).first(300000));

  // The first window has no audio before it, hence no context. Its 238080 samples are filled up
  // with zeros to the fixed 240000, and since 300000 samples are held it is not the last.
  auto first = state.makeWork(0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples, indices(0, 238080));
  EXPECT_EQ(first->contextSamples, 0);
  ASSERT_EQ(first->paddedSamples.size(), 240000u);
  EXPECT_EQ(first->paddedSamples[238079], 238079.0f);
  EXPECT_EQ(first->paddedSamples[238080], 0.0f);
  EXPECT_EQ(first->chunkEnd, 238080);
  EXPECT_FALSE(first->isLastChunk);

  // Recording a window moves the start on by one stride and drops audio that no later window
  // needs. One frame before the new start is kept as context: 206080 - 1280 = 204800, leaving
  // 300000 - 204800 = 95200 samples.
  state.recordFinalizedWindow({{1, 2, 0.5f, 1}});
  EXPECT_EQ(state.nextChunkStart(), 206080);
  EXPECT_EQ(state.nextChunkIndex(), 1);
  EXPECT_EQ(state.retainedSampleOffset(), 204800);
  EXPECT_EQ(state.retainedSamples().size(), 95200u);

  // A full window would end at 444160, but the audio stops at 300000, so the end is cut there and
  // the window is marked as last.
  auto second = state.makeWork(206080, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->samples, indices(204800, 95200));
  EXPECT_EQ(second->contextSamples, 1280);
  EXPECT_EQ(second->paddedSamples.size(), 240000u);  // 144800 zeros added
  EXPECT_EQ(second->chunkStart, 206080);
  EXPECT_EQ(second->chunkEnd, 300000);
  EXPECT_TRUE(second->isLastChunk);

  // A start at the end of the audio yields no work, which is not an error. Asking for samples
  // already dropped is one, and it throws.
  EXPECT_FALSE(state.makeWork(300000, 1));
  testing::expectError<ASRError>([&] { state.makeWork(0, 0); },
                                 "ASR processing failed: Incremental audio buffer no longer contains the requested "
                                 "window");

  state.appendSamples(std::span<const float>(audio).subspan(300000));
  // A window without tokens still counts and still moves the start by a stride, to 412160.
  // Retained audio then begins at 410880, leaving 89120 samples.
  state.recordFinalizedWindow({});
  EXPECT_EQ(state.totalSampleCount(), 500000);
  EXPECT_EQ(state.nextChunkStart(), 412160);
  EXPECT_EQ(state.retainedSampleOffset(), 410880);
  EXPECT_EQ(state.retainedSamples().size(), 89120u);
  EXPECT_EQ(state.finalizedWindows().size(), 2u);
}

// Sessions

constexpr double kRampStep = 1.0 / 1099511627776.0;  // 2^-40: too quiet for the fixture to hear

// Sample i holds (i + 1) × 2^-40, so a window's audio tells which samples it holds.
std::vector<float> ramp(int64_t count) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  // Counting from i + 1 keeps sample 0 from being zero, since zeros mark padding when the ranges
  // are read back. The step is a power of two, so the values are exact in a float.
  for (int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>((i + 1) * kRampStep);
  return samples;
}

// Turns each recorded input back into a half-open range of sample positions. The first value gives
// the start, and the last non-zero value gives the length without padding. A first value of 204801
// steps means start 204800, and 239360 samples up to the last non-zero one give the end 444160.
std::vector<Range> recordedRanges(const ForwardRecorder& recorder) {
  std::vector<Range> ranges;
  for (const auto& call : recorder.calls("audio_signal")) {
    const auto& audio = call.at("audio_signal");
    const auto first = std::llround(static_cast<double>(audio.front()) / kRampStep) - 1;
    const auto last = std::find_if(audio.rbegin(), audio.rend(), [](float v) { return v != 0.0f; });
    ranges.emplace_back(first, first + static_cast<int64_t>(audio.rend() - last));
  }
  return ranges;
}

class ParakeetIncrementalSessionTest : public ::testing::Test {
 protected:
  static const AsrModels& models() {
    // Loaded once and shared by the tests of this fixture, while each test gets its own manager.
    static const AsrModels loaded = testing::longaudio::speakableModels();
    return loaded;
  }

  std::shared_ptr<AsrManager> manager = [] {
    auto made = std::make_shared<AsrManager>();
    made->initialize(models());
    return made;
  }();
  // Declared after manager, so capturing starts once the manager is initialised.
  testing::ScopedLogCapture log;
};

TEST_F(ParakeetIncrementalSessionTest, OneLargeAppendFinalisesTheWindowsItCompletes) {
  auto session = manager->makeIncrementalSession(AudioSource::microphone);
  ForwardRecorder recorder({"audio_signal"});
  // The append completes windows 0 and 1, ending at 238080 and 444160. Window 2 would run to
  // 650240, so its part stays behind as the tail.
  session->append(ramp(500000));
  EXPECT_EQ(session->finalizedWindowCount(), 2);
  EXPECT_EQ(session->acceptedSampleCount(), 500000);
  EXPECT_EQ(session->retainedSampleCount(), 89120);
  EXPECT_EQ(recordedRanges(recorder), (std::vector<Range>{{0, 238080}, {204800, 444160}}));

  recorder.clear();
  // Just the tail is run again, from one frame before 412160; the finalised windows are not
  // repeated.
  session->preview();
  EXPECT_EQ(recordedRanges(recorder), (std::vector<Range>{{410880, 500000}}));
}

TEST_F(ParakeetIncrementalSessionTest, WindowScheduleAtTheOneWindowBoundary) {
  struct Case {
    std::string name;
    int64_t samples;
    int64_t finalised;
    std::vector<Range> preview;
    float audioLength;
  };
  // The whole short recording is reported in full frames: 200000 samples need 157 frames, which is
  // 200960. The tail in the last case keeps its plain length, 240001 - 204800 = 35201.
  const std::vector<Case> cases = {
      {"200000 samples go through the batch road whole", 200000, 0, {{0, 200000}}, 200960},
      {"240000 samples are not yet more than one window", 240000, 0, {{0, 240000}}, 240000},
      {"240001 samples finalise window 0; the tail starts at its stride, with context", 240001, 1,
       {{204800, 240001}}, 35201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = manager->makeIncrementalSession(AudioSource::microphone);
    session->append(ramp(c.samples));
    EXPECT_EQ(session->finalizedWindowCount(), c.finalised);
    // Made after the append, so the windows finalised there are not in the recording.
    ForwardRecorder recorder({"audio_signal"});
    session->preview();
    EXPECT_EQ(recordedRanges(recorder), c.preview);
    ASSERT_EQ(recorder.calls().size(), 1u);
    EXPECT_EQ(recorder.calls()[0].at("audio_length"), std::vector<float>{c.audioLength});
  }
}

TEST_F(ParakeetIncrementalSessionTest, UnevenPiecesGiveTheBatchTranscriptAndPreviewsAreCached) {
  const auto audio = testing::longaudio::spokenAudio(50 * 16000);
  auto session = manager->makeIncrementalSession(AudioSource::system);
  // The first piece exceeds the 16000 samples a preview requires. The list starts over after its
  // seventh entry, and the last piece is cut to what is left of the 800000 samples.
  const std::vector<std::size_t> pieces = {17000, 123457, 250001, 3000, 99999, 64000, 180000};
  std::size_t at = 0;
  for (std::size_t k = 0; at < audio.size(); ++k) {
    const auto count = std::min(pieces[k % pieces.size()], audio.size() - at);
    session->append(std::span<const float>(audio).subspan(at, count));
    at += count;
    const auto first = session->preview();
    ForwardRecorder recorder({"audio_signal"});
    // A repeated preview must come from the cache: the preprocessor is not called, and even the
    // processing time is the old one. An empty append below must not discard that cache.
    const auto again = session->preview();
    EXPECT_EQ(again, first);  // processing time included
    EXPECT_TRUE(recorder.calls().empty());
    session->append({});
    EXPECT_EQ(session->preview().processingTime, first.processingTime);
  }

  // Both roads use the same manager and must agree exactly, however the audio was divided. The
  // differing audio sources must not affect the result.
  const auto final = session->finish();
  const auto batch = manager->transcribe(audio, AudioSource::microphone);
  EXPECT_FALSE(batch.text.empty());
  EXPECT_EQ(final.text, batch.text);
  EXPECT_EQ(final.tokenTimings, batch.tokenTimings);
  EXPECT_EQ(final.confidence, batch.confidence);
  EXPECT_EQ(final.duration, 50.0);
  EXPECT_EQ(session->unboostedText(), final.text);
}

TEST_F(ParakeetIncrementalSessionTest, LifecycleGuards) {
  EXPECT_THROW(std::make_shared<AsrManager>()->makeIncrementalSession(AudioSource::microphone), ASRError);

  auto session = manager->makeIncrementalSession(AudioSource::microphone);
  EXPECT_FALSE(session->unboostedText());
  // One sample short of the minimum of 16000. The refusals of preview and finish do not harm the
  // session, as one more sample makes both work.
  session->append(ramp(15999));
  testing::expectError<ASRError>([&] { session->preview(); }, ASRError::invalidAudioData().what());
  testing::expectError<ASRError>([&] { session->finish(); }, ASRError::invalidAudioData().what());
  session->append(ramp(1));
  const auto preview = session->preview();
  EXPECT_EQ(session->unboostedText(), preview.text);
  session->finish();
  EXPECT_EQ(session->unboostedText(), preview.text);
  const std::string finalized = "ASR processing failed: Incremental session is already finalized";
  testing::expectError<ASRError>([&] { session->append(ramp(10)); }, finalized);
  testing::expectError<ASRError>([&] { session->preview(); }, finalized);
  testing::expectError<ASRError>([&] { session->finish(); }, finalized);
  // The ten samples refused after finish are not counted.
  EXPECT_EQ(session->acceptedSampleCount(), 16000);
}

TEST_F(ParakeetIncrementalSessionTest, ACancelledAppendLeavesTheSessionFailed) {
  auto session = manager->makeIncrementalSession(AudioSource::microphone);
  std::stop_source stop;
  stop.request_stop();
  // Unlike audio that is too short, a cancelled append cannot be made good: each later call is
  // refused, with a message distinct from the one for a finished session.
  EXPECT_THROW(session->append(ramp(300000), stop.get_token()), CancellationError);
  const std::string invalid = "ASR processing failed: Incremental session is invalid after a previous failure";
  testing::expectError<ASRError>([&] { session->append(ramp(10)); }, invalid);
  testing::expectError<ASRError>([&] { session->preview(); }, invalid);
  testing::expectError<ASRError>([&] { session->finish(); }, invalid);
  EXPECT_EQ(session->acceptedSampleCount(), 0);  // cancelled before the first slice
}

}  // namespace
}  // namespace sonmark

namespace sonmark {
namespace {

// Pronunciation

// A refiner that keeps what it was given and answers with fixed local ranges.
struct RecordingRefiner {
  // Shared because the function built by refiner is copied when handed on; the copies all write to
  // this one list, where the test can read it.
  std::shared_ptr<std::vector<PronunciationChunk>> chunks = std::make_shared<std::vector<PronunciationChunk>>();
  std::vector<PronunciationWindowMatch> answer = {{0, 0.95f, {3, 7}}};
  // Takes a copy of answer, so changing that field later has no effect on a function already made.
  PronunciationRefiner refiner() const {
    return [chunks = chunks, answer = answer](const PronunciationChunk& chunk) {
      chunks->push_back(chunk);
      return answer;
    };
  }
};

class ParakeetChunkPronunciationTest : public ::testing::Test {
 protected:
  static const AsrModels& models() {
    static const AsrModels loaded = testing::longaudio::speakableModels();
    return loaded;
  }

  // A prototype of a spoken word; a threshold of -1 accepts every window, so the scan always
  // reports something.
  std::vector<PronunciationEmbedding> prototypes() {
    std::vector<float> reference(48000, 0.0f);
    // The five tokens fill frames 15 to 19, samples 19200 to 25599, which lie within the stretch
    // starting at sample 16000 that the embedding is made from.
    for (int64_t k = 0; k < 5; ++k) testing::parakeet::writeFrame(reference, 15 + k, {101 + k, 1, 0.9f});
    return {manager->pronunciationEmbedding(reference, 16000, 32000)};
  }

  // Window 1 of 300000 samples: content from 206080, with one frame of context.
  ParakeetChunkWork secondWindow() {
    ParakeetIncrementalState state;
    state.appendSamples(testing::longaudio::spokenAudio(300000));
    state.recordFinalizedWindow({});
    // The optional holds a value because the 300000 samples reach past 206080.
    return *state.makeWork(206080, 1);
  }

  std::shared_ptr<AsrManager> manager = [] {
    auto made = std::make_shared<AsrManager>();
    made->initialize(models());
    return made;
  }();
  testing::ScopedLogCapture log;
};

TEST_F(ParakeetChunkPronunciationTest, TheRefinerWorksInChunkFramesAndItsRangesComeBackGlobal) {
  const auto work = secondWindow();
  RecordingRefiner refiner;
  TdtDecoderState state(2);
  const auto result = ParakeetChunkInference::transcribeWithPronunciation(work, *manager, state, prototypes(), -1.0f,
                                                                          refiner.refiner(), {}, {});
  // The chunk starts at frame 206080 / 1280 = 161, so the refiner's local range 3 to 7 comes back
  // as 164 to 168.
  EXPECT_EQ(result.matches, (std::vector<PronunciationWindowMatch>{{0, 0.95f, {164, 168}}}));
  ASSERT_EQ(refiner.chunks->size(), 1u);
  const auto& chunk = refiner.chunks->front();
  EXPECT_EQ(chunk.sampleOffset, 206080);
  // The context frame is kept from the refiner, so its samples begin exactly at sampleOffset.
  EXPECT_EQ(chunk.samples.size(), work.samples.size() - 1280);
  EXPECT_EQ(chunk.features.globalFrameOffset, 0);
  EXPECT_EQ(chunk.features.frameDuration, 0.08);
  EXPECT_GT(chunk.features.frameCount, 0);
  EXPECT_EQ(chunk.features.values.size(), static_cast<std::size_t>(chunk.features.frameCount * 1024));
  ASSERT_FALSE(chunk.matches.empty());
  // Local frames of this short chunk stay below 76, whereas global ones would start at 161.
  EXPECT_GE(chunk.matches.front().frameRange.lower, 0);
  EXPECT_LT(chunk.matches.front().frameRange.upper, 76);
  // The provisional transcription is local too; the window stays on the global line.
  ASSERT_FALSE(result.window.empty());
  ASSERT_TRUE(chunk.result.tokenTimings && !chunk.result.tokenTimings->empty());
  // Local start times are the global frame less 161, times 0.08 s. A token at global frame 164
  // starts at 0.24 s in the chunk.
  EXPECT_DOUBLE_EQ(chunk.result.tokenTimings->front().startTime,
                   static_cast<double>(result.window.front().timestamp - 161) * 0.08);
  EXPECT_DOUBLE_EQ(chunk.result.duration, static_cast<double>(chunk.samples.size()) / 16000.0);
  EXPECT_EQ(manager->preparedPreprocessorOutputCount() + manager->preparedEncoderOutputCount(), 0u);
}

TEST_F(ParakeetChunkPronunciationTest, WithTheSwitchOffNothingIsScannedOrRefined) {
  const auto work = secondWindow();
  RecordingRefiner refiner;
  TdtDecoderState state(2);
  // The switch turns off the scan and the refiner but not the transcription, so the window still
  // has tokens.
  const auto result = ParakeetChunkInference::transcribeWithPronunciation(
      work, *manager, state, prototypes(), -1.0f, refiner.refiner(), [] { return false; }, {});
  EXPECT_TRUE(result.matches.empty());
  EXPECT_TRUE(refiner.chunks->empty());
  EXPECT_FALSE(result.window.empty());

  // Prototypes without a refiner: the scan's own matches, on the global line.
  TdtDecoderState fresh(2);
  // A new decoder state is used because the first call has already worked with the other one.
  const auto scanned =
      ParakeetChunkInference::transcribeWithPronunciation(work, *manager, fresh, prototypes(), -1.0f, {}, {}, {});
  ASSERT_FALSE(scanned.matches.empty());
  EXPECT_GE(scanned.matches.front().frameRange.lower, 161);
}

TEST_F(ParakeetChunkPronunciationTest, AFailingRefinerFailsTheCallAndLeavesNothingStored) {
  const auto work = secondWindow();
  TdtDecoderState state(2);
  // The return type is spelled out because a body that just throws would be deduced as void and
  // would not fit the refiner type.
  const auto failing = [](const PronunciationChunk&) -> std::vector<PronunciationWindowMatch> {
    throw std::runtime_error("refiner failed");
  };
  // The refiner's exception arrives with its own type and text, not wrapped in an ASRError. The
  // stores must be empty even on this path.
  testing::expectError<std::runtime_error>(
      [&] {
        ParakeetChunkInference::transcribeWithPronunciation(work, *manager, state, prototypes(), -1.0f, failing, {},
                                                            {});
      },
      "refiner failed");
  EXPECT_EQ(manager->preparedPreprocessorOutputCount(), 0u);
  EXPECT_EQ(manager->preparedEncoderOutputCount(), 0u);
}

TEST_F(ParakeetChunkPronunciationTest, SessionsCollectMatchesBehindTheirSwitch) {
  // Shared with the session's callback, so the test can flip the switch while the session exists.
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  RecordingRefiner refiner;
  auto session = manager->makeIncrementalSession(AudioSource::microphone, prototypes(), -1.0f, refiner.refiner(),
                                                 [enabled] { return enabled->load(); });
  // With prototypes even a short recording goes through one window, rounded to whole frames.
  ForwardRecorder recorder({"audio_signal"});
  session->append(testing::longaudio::spokenAudio(200000));
  session->preview();
  ASSERT_EQ(recorder.calls().size(), 1u);
  // 200000 samples rounded up to 157 whole frames.
  EXPECT_EQ(recorder.calls()[0].at("audio_length"), std::vector<float>{200960});
  EXPECT_EQ(session->pronunciationMatches(), (std::vector<PronunciationWindowMatch>{{0, 0.95f, {3, 7}}}));

  // 500000 samples: windows 0 and 1 are finalised (chunk starts 0 and 206080); the tail is cleared.
  session->append(testing::longaudio::spokenAudio(300000));
  const std::vector<PronunciationWindowMatch> stable = {{0, 0.95f, {3, 7}}, {0, 0.95f, {164, 168}}};
  EXPECT_EQ(session->pronunciationMatches(), stable);
  session->preview();  // the tail window starts at 412160
  auto all = stable;
  // 412160 / 1280 = 322, which shifts the local range 3 to 7 to 325 to 329.
  all.push_back({0, 0.95f, {325, 329}});
  EXPECT_EQ(session->pronunciationMatches(), all);
  // Switching off hides the matches without dropping them: switching on again brings back the same
  // list with no new preview.
  enabled->store(false);
  EXPECT_TRUE(session->pronunciationMatches().empty());
  enabled->store(true);
  EXPECT_EQ(session->pronunciationMatches(), all);
}

TEST_F(ParakeetChunkPronunciationTest, ACallEnteringWhileAnotherRunsIsTurnedAway) {
  std::shared_ptr<ParakeetIncrementalSession> session;
  std::string seen;
  // Captures session by reference because the session is created further down and needs this
  // callback first. The error is caught here, as letting it out would fail the surrounding
  // preview.
  const auto reentering = [&](const PronunciationChunk&) {
    try {
      session->append(std::vector<float>(10, 0.0f));
    } catch (const ASRError& error) {
      seen = error.what();
    }
    return std::vector<PronunciationWindowMatch>{};
  };
  session = manager->makeIncrementalSession(AudioSource::microphone, prototypes(), -1.0f, reentering);
  session->append(testing::longaudio::spokenAudio(32000));
  // The refiner runs inside this call and tries to append. It has to be refused rather than made
  // to wait, since preview cannot end until the refiner returns.
  session->preview();
  EXPECT_EQ(seen, "ASR processing failed: Incremental operation already in progress");
  // The ten samples of the refused append are not counted.
  EXPECT_EQ(session->acceptedSampleCount(), 32000);
  session->finish();  // the running operation was not affected
}

}  // namespace
}  // namespace sonmark
