#include <gtest/gtest.h>

#include <cmath>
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
#include "Support/ForwardRecorder.h"

namespace sonmark {
namespace {

using testing::ForwardRecorder;
using Range = std::pair<int64_t, int64_t>;

// Sample i holds i: every sample tells where it came from.
std::vector<float> indices(int64_t from, int64_t count) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(from + i);
  return samples;
}

// Bookkeeping

TEST(ParakeetIncrementalState, WindowsAndRetainedAudio) {
  ParakeetIncrementalState state;
  const auto audio = indices(0, 500000);
  state.appendSamples(std::span<const float>(audio).first(300000));

  auto first = state.makeWork(0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples, indices(0, 238080));
  EXPECT_EQ(first->contextSamples, 0);
  EXPECT_EQ(first->paddedSamples.size(), 240000u);
  EXPECT_EQ(first->paddedSamples[238079], 238079.0f);
  EXPECT_EQ(first->paddedSamples[238080], 0.0f);
  EXPECT_EQ(first->chunkEnd, 238080);
  EXPECT_FALSE(first->isLastChunk);

  state.recordFinalizedWindow({{1, 2, 0.5f, 1}});
  EXPECT_EQ(state.nextChunkStart(), 206080);
  EXPECT_EQ(state.nextChunkIndex(), 1);
  EXPECT_EQ(state.retainedSampleOffset(), 204800);
  EXPECT_EQ(state.retainedSamples().size(), 95200u);

  auto second = state.makeWork(206080, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->samples, indices(204800, 95200));
  EXPECT_EQ(second->contextSamples, 1280);
  EXPECT_EQ(second->paddedSamples.size(), 240000u);  // 144800 zeros added
  EXPECT_EQ(second->chunkStart, 206080);
  EXPECT_EQ(second->chunkEnd, 300000);
  EXPECT_TRUE(second->isLastChunk);

  EXPECT_FALSE(state.makeWork(300000, 1));
  testing::expectError<ASRError>([&] { state.makeWork(0, 0); },
                                 "ASR processing failed: Incremental audio buffer no longer contains the requested "
                                 "window");

  state.appendSamples(std::span<const float>(audio).subspan(300000));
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
  for (int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>((i + 1) * kRampStep);
  return samples;
}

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
    static const AsrModels loaded = testing::longaudio::speakableModels();
    return loaded;
  }

  std::shared_ptr<AsrManager> manager = [] {
    auto made = std::make_shared<AsrManager>();
    made->initialize(models());
    return made;
  }();
  testing::ScopedLogCapture log;
};

TEST_F(ParakeetIncrementalSessionTest, OneLargeAppendFinalisesTheWindowsItCompletes) {
  auto session = manager->makeIncrementalSession(AudioSource::microphone);
  ForwardRecorder recorder({"audio_signal"});
  session->append(ramp(500000));
  EXPECT_EQ(session->finalizedWindowCount(), 2);
  EXPECT_EQ(session->acceptedSampleCount(), 500000);
  EXPECT_EQ(session->retainedSampleCount(), 89120);
  EXPECT_EQ(recordedRanges(recorder), (std::vector<Range>{{0, 238080}, {204800, 444160}}));

  recorder.clear();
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
  const std::vector<std::size_t> pieces = {17000, 123457, 250001, 3000, 99999, 64000, 180000};
  std::size_t at = 0;
  for (std::size_t k = 0; at < audio.size(); ++k) {
    const auto count = std::min(pieces[k % pieces.size()], audio.size() - at);
    session->append(std::span<const float>(audio).subspan(at, count));
    at += count;
    const auto first = session->preview();
    ForwardRecorder recorder({"audio_signal"});
    const auto again = session->preview();
    EXPECT_EQ(again, first);  // processing time included
    EXPECT_TRUE(recorder.calls().empty());
    session->append({});
    EXPECT_EQ(session->preview().processingTime, first.processingTime);
  }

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
  EXPECT_EQ(session->acceptedSampleCount(), 16000);
}

TEST_F(ParakeetIncrementalSessionTest, ACancelledAppendLeavesTheSessionFailed) {
  auto session = manager->makeIncrementalSession(AudioSource::microphone);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(session->append(ramp(300000), stop.get_token()), CancellationError);
  const std::string invalid = "ASR processing failed: Incremental session is invalid after a previous failure";
  testing::expectError<ASRError>([&] { session->append(ramp(10)); }, invalid);
  testing::expectError<ASRError>([&] { session->preview(); }, invalid);
  testing::expectError<ASRError>([&] { session->finish(); }, invalid);
  EXPECT_EQ(session->acceptedSampleCount(), 0);  // cancelled before the first slice
}

}  // namespace
}  // namespace sonmark
