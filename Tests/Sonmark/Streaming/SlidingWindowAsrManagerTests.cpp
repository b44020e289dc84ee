/*
 * Runs SlidingWindowAsrManager on synthetic audio whose content is known sample by sample and
 * checks which windows it cuts, what it publishes and how it joins the results. Audio goes in as
 * 100 ms buffers through streamAudio(); a background task runs a window once its right context has
 * arrived, and finish() flushes the rest and returns the merged text. Updates reach a separate
 * stream that has to be opened before the audio is sent, since updates made earlier are not kept
 * for it. ForwardRecorder captures model inputs, so tests can compare windows and joint calls with
 * a direct run of the recogniser. Later sections cover failures, reset and cancel, download from
 * the hub, vocabulary boosting and configuration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ASR/Parakeet/LongAudioTestSupport.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/Streaming/SlidingWindowAsrManager.h"
#include "Support/Fixtures/ASR/CtcFixtures.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Observers/ForwardRecorder.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace parakeet = testing::parakeet;
using testing::ForwardRecorder;
using testing::RecordedInputs;
using Update = SlidingWindowTranscriptionUpdate;
using Range = std::pair<int64_t, int64_t>;

constexpr int64_t kBufferSamples = 1600;  // 100 ms

// Loaded once and shared. Tests that alter the models work on a copy.
const AsrModels& speakableModels() {
  static const AsrModels models = testing::longaudio::speakableModels();
  return models;
}

// Chunks of 11.2 s with 2 s of context on each side: every window starts on a whole encoder
// frame of the stream, so the speakable fixture reads the audio as it was written. Window k
// covers [179200k - 32000, 179200k + 211200); only window k sees [179200k + 32000, 179200k + 147200).
SlidingWindowAsrConfig wholeFrameConfig() { return {11.2, 1.0, 2.0, 2.0, 10.0, 0.8}; }

struct Word {
  std::string text;
  int64_t frame;
  float probability = 0.875f;
};

// Each letter one frame long, from the word's frame on.
std::vector<float> speak(const std::vector<Word>& words, int64_t totalSamples) {
  std::vector<float> samples(static_cast<std::size_t>(totalSamples), 0.0f);
  for (const auto& word : words) {
    const auto ids = parakeet::tokensForText(word.text);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      parakeet::writeFrame(samples, word.frame + static_cast<int64_t>(i), {ids[i], 1, word.probability});
    }
  }
  // Keeps the length at exactly totalSamples whatever writing the last frames did, because the
  // window ranges the tests expect depend on it.
  samples.resize(static_cast<std::size_t>(totalSamples));
  return samples;
}

// Sample i holds (i + 1) × 2^-40: exact in a float, and far too quiet for the fixture to hear,
// so every window decodes to blanks while its audio still tells where it came from.
constexpr double kRampStep = 1.0 / 1099511627776.0;

std::vector<float> ramp(int64_t count) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>((i + 1) * kRampStep);
  return samples;
}

// The stream samples a recorded preprocessor call received (its zero padding left out).
Range rampRange(const RecordedInputs& call) {
  const auto& audio = call.at("audio_signal");
  // Undoes the ramp: a first value of 80001 steps means the window began at sample 80000.
  const auto first = std::llround(static_cast<double>(audio.front()) / kRampStep) - 1;
  // No ramp sample is zero, so the last non-zero value marks the end of the real audio. Searching
  // backwards and measuring from rend() gives the number of samples up to and including it, which
  // makes the end of the range exclusive.
  const auto last = std::find_if(audio.rbegin(), audio.rend(), [](float v) { return v != 0.0f; });
  return {first, first + static_cast<int64_t>(audio.rend() - last)};
}

std::vector<Range> recordedRanges(const ForwardRecorder& recorder) {
  std::vector<Range> ranges;
  for (const auto& call : recorder.calls("audio_signal")) ranges.push_back(rampRange(call));
  return ranges;
}

std::shared_ptr<const AudioPCMBuffer> pcmBuffer(std::span<const float> samples) {
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  auto buffer = AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
  // The length is set from the samples copied in, so the short last piece of a stream is not taken
  // for a full 100 ms.
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return buffer;
}

void streamAll(SlidingWindowAsrManager& manager, std::span<const float> samples) {
  for (std::size_t at = 0; at < samples.size(); at += kBufferSamples) {
    // The last piece holds what is left: 500000 samples make 312 full buffers and one of 800.
    manager.streamAudio(pcmBuffer(samples.subspan(at, std::min<std::size_t>(kBufferSamples, samples.size() - at))));
  }
}

// The updates already in the stream, without waiting for more.
std::vector<Update> drain(SlidingWindowAsrManager::UpdateStream& stream) {
  std::vector<Update> updates;
  bool timedOut = false;
  while (auto update = stream.next(std::chrono::milliseconds(0), &timedOut)) updates.push_back(std::move(*update));
  return updates;
}

// The next update, or nothing after a minute.
std::optional<Update> nextUpdate(SlidingWindowAsrManager::UpdateStream& stream) {
  return stream.next(std::chrono::seconds(60), nullptr);
}

std::vector<std::string> texts(const std::vector<Update>& updates) {
  std::vector<std::string> out;
  for (const auto& update : updates) out.push_back(update.text);
  return out;
}

// Makes a manager and starts it on the microphone source, ready to take audio. Each call gives a
// fresh stream that begins at sample 0.
std::shared_ptr<SlidingWindowAsrManager> started(const SlidingWindowAsrConfig& config,
                                                  const AsrModels& models = speakableModels()) {
  auto manager = SlidingWindowAsrManager::make(config);
  manager->start(models, AudioSource::microphone);
  return manager;
}

class SlidingWindowAsrManagerTest : public ::testing::Test {
 protected:
  testing::ScopedLogCapture log;
};

// Schedule

struct ScheduleCase {
  std::string name;
  SlidingWindowAsrConfig config;
  int64_t samples;
  std::vector<Range> windows;
};

// A window covers the left context, the chunk and the right context, cut to the audio that exists.
// With the default of 15 s chunks, 10 s left and 2 s right, the first window ends at 17 s =
// 272000. The second chunk begins at 240000, so its window begins at 240000 - 160000 = 80000. In
// the streaming preset the third window ends exactly at 560000, and the remaining chunk from
// 528000 is still flushed with its left context from 496000.
TEST_F(SlidingWindowAsrManagerTest, WindowsCoverTheScheduledSampleRanges) {
  const std::vector<ScheduleCase> cases = {
      {"default, 10 s: one flush window", SlidingWindowAsrConfig::defaultConfig(), 160000, {{0, 160000}}},
      {"default, 272000 samples: one window, then the shorter remainder",
       SlidingWindowAsrConfig::defaultConfig(),
       272000,
       {{0, 272000}, {80000, 272000}}},
      {"streaming, 35 s: windows advance by 11 s with 2 s of context each side",
       SlidingWindowAsrConfig::streaming(),
       560000,
       {{0, 208000}, {144000, 384000}, {320000, 560000}, {496000, 560000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = started(c.config);
    ForwardRecorder recorder({"audio_signal"});
    const auto audio = ramp(c.samples);
    streamAll(*manager, audio);
    manager->finish();
    // Reading the recorder is sound here because finish() has waited for the last window.
    EXPECT_EQ(recordedRanges(recorder), c.windows);
  }
}

TEST_F(SlidingWindowAsrManagerTest, TheFlushWindowThatReachesTheEndIsDecodedAsTheLastChunk) {
  // The decoder reads the final frames once more for the last chunk: count its joint calls.
  const auto audio = ramp(160000);
  const auto jointCallsAfterStart = [](const ForwardRecorder& recorder) {
    return static_cast<std::size_t>(recorder.calls("encoder_step").size());
  };
  std::size_t managerCalls = 0;
  {
    auto manager = started(SlidingWindowAsrConfig::defaultConfig());
    ForwardRecorder recorder({"encoder_step"});
    streamAll(*manager, audio);
    manager->finish();
    managerCalls = jointCallsAfterStart(recorder);
  }
  auto direct = testing::longaudio::makeManager(speakableModels());
  std::size_t asLast = 0, notLast = 0;
  for (const bool last : {true, false}) {
    // Both direct runs start from a fresh decoder state, so the flag for the last chunk is the
    // only thing that differs between them.
    direct->initializeDecoderState(AudioSource::microphone);
    ForwardRecorder recorder({"encoder_step"});
    direct->transcribeStreamingChunk(audio, AudioSource::microphone, {}, last);
    (last ? asLast : notLast) = jointCallsAfterStart(recorder);
  }
  // If both modes made the same number of joint calls, the comparison below could not tell them
  // apart.
  EXPECT_NE(asLast, notLast);
  EXPECT_EQ(managerCalls, asLast);
}

// Confirmation

struct ConfirmationCase {
  std::string name;
  SlidingWindowAsrConfig config;
  int64_t samples;
  std::vector<Word> words;
  bool confirmed;
  float confidence;
  std::string logLine;
};

// Audio of 10 s or less is shorter than the first window of 15 s + 2 s, so the flush gives the one
// window and the one update. Probabilities such as 0.875 and 0.75 are exact in binary, which
// allows the test of equality with the threshold and the exact match of the confidence.
TEST_F(SlidingWindowAsrManagerTest, OneWindowPassesOnConfidenceAndReceivedAudio) {
  const auto defaults = SlidingWindowAsrConfig::defaultConfig();
  const std::vector<ConfirmationCase> cases = {
      {"10 s received and a confident window", defaults, 160000, {{"hello", 20}}, true, 0.875f,
       "CONFIRMED (0.875, 10.0s context): promoted to confirmed; new volatile 'hello'"},
      {"a confidence equal to the threshold passes", SlidingWindowAsrConfig::custom(15.0, 0.75), 160000,
       {{"hello", 20, 0.75f}}, true, 0.75f,
       "CONFIRMED (0.75, 10.0s context): promoted to confirmed; new volatile 'hello'"},
      {"9 s received is too little context", defaults, 144000, {{"hello", 20}}, false, 0.875f,
       "VOLATILE (0.875): insufficient context (9.0s) - updated volatile 'hello'"},
      {"a confidence under the threshold", defaults, 160000, {{"hello", 20, 0.75f}}, false, 0.75f,
       "VOLATILE (0.75): low confidence - updated volatile 'hello'"},
      {"an empty text has confidence 0.1", SlidingWindowAsrConfig::custom(15.0, 0.11), 160000, {}, false, 0.1f,
       "VOLATILE (0.1): low confidence - updated volatile ''"},
      {"which passes a threshold of 0.1", SlidingWindowAsrConfig::custom(15.0, 0.1), 160000, {}, true, 0.1f,
       "CONFIRMED (0.1, 10.0s context): promoted to confirmed; new volatile ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured log lasts for the whole test, so lines from the previous case have to go first.
    log.sink().clear();
    auto manager = started(c.config);
    auto updates = manager->transcriptionUpdates();
    streamAll(*manager, speak(c.words, c.samples));
    manager->finish();
    const auto received = drain(updates);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].isConfirmed, c.confirmed);
    EXPECT_EQ(received[0].confidence, c.confidence);
    EXPECT_TRUE(log.sink().contains(c.logLine)) << c.logLine;
    EXPECT_EQ(manager->volatileTranscript(), received[0].text);
    // Empty even when the window passed: passing promotes the volatile text from before the
    // window, and before the first window there is none.
    EXPECT_EQ(manager->confirmedTranscript(), "");
  }
}

struct ThreeWindowCase {
  std::string name;
  float first;
  float second;
  std::string confirmed;
  std::vector<bool> passed;
};

// A window that passes moves the old volatile text to the confirmed transcript and takes its
// place. A window that fails takes its place too, but the old text is not moved. So when B fails,
// "alpha" is overwritten, and C then confirms "bravo" alone.
TEST_F(SlidingWindowAsrManagerTest, AWindowConfirmsTheVolatileTextBeforeIt) {
  // Windows A and B run while streaming, C is the flush window; each hears only its own word.
  const std::vector<ThreeWindowCase> cases = {
      {"all pass", 0.875f, 0.875f, "alpha bravo", {true, true, true}},
      {"the first fails", 0.5f, 0.875f, "alpha bravo", {false, true, true}},
      {"the second fails: the first is dropped", 0.875f, 0.5f, "bravo", {true, false, true}},
      {"both fail", 0.5f, 0.5f, "bravo", {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = started(wholeFrameConfig());
    auto updates = manager->transcriptionUpdates();
    // Window A covers samples 0 to 211200, B 147200 to 390400 and C 326400 to 500000. Frames are
    // 1280 samples long, so "alpha" starts at 51200, "bravo" at 243200 and "delta" at 409600, each
    // inside a single window.
    streamAll(*manager, speak({{"alpha", 40, c.first}, {"bravo", 190, c.second}, {"delta", 320}}, 500000));
    // The final text comes from the merged tokens, so it holds "alpha" even in the cases where the
    // confirmed transcript lost it.
    EXPECT_EQ(manager->finish(), "alpha bravo delta");
    const auto received = drain(updates);
    EXPECT_EQ(texts(received), (std::vector<std::string>{"alpha", "bravo", "delta"}));
    std::vector<bool> passed;
    for (const auto& update : received) passed.push_back(update.isConfirmed);
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(manager->confirmedTranscript(), c.confirmed);
    EXPECT_EQ(manager->volatileTranscript(), "delta");
  }
}

TEST_F(SlidingWindowAsrManagerTest, AnUpdateCarriesTheWindowsTokensOnTheStreamsTimeLine) {
  auto manager = started(wholeFrameConfig());
  auto updates = manager->transcriptionUpdates();
  const auto before = std::chrono::system_clock::now();
  streamAll(*manager, speak({{"alpha", 40}, {"bravo", 190}}, 400000));
  manager->finish();
  const auto received = drain(updates);
  // The flush window runs from 326400 to 400000 and holds no word, yet it still publishes an
  // update with empty text.
  ASSERT_EQ(texts(received), (std::vector<std::string>{"alpha", "bravo", ""}));
  const auto& second = received[1];
  EXPECT_EQ(second.tokenIds, parakeet::tokensForText("bravo"));
  EXPECT_EQ(second.tokens(), (std::vector<std::string>{" b", "r", "a", "v", "o"}));
  ASSERT_EQ(second.tokenTimings.size(), 5u);
  // Window B starts at frame 115, so within the window the word is at frame 75, or 6.0 s. The
  // update must give 15.2 s, the time in the stream.
  EXPECT_DOUBLE_EQ(second.tokenTimings[0].startTime, 190 * 0.08);
  EXPECT_GE(second.timestamp, before);
}

// Failures

TEST_F(SlidingWindowAsrManagerTest, AFailingWindowPublishesNothingAndTheNextIsRecognised) {
  if (sonmark::testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "a compiled program cannot fail on a marker input";
  }
  auto manager = started(wholeFrameConfig(), testing::longaudio::modelsFailingOnMarker());
  auto updates = manager->transcriptionUpdates();
  auto audio = speak({{"alpha", 40}, {"delta", 320}}, 500000);
  audio[250000] = 100.0f;  // heard by the second window alone
  streamAll(*manager, audio);
  EXPECT_EQ(manager->finish(), "alpha delta");
  EXPECT_EQ(texts(drain(updates)), (std::vector<std::string>{"alpha", "delta"}));
  EXPECT_TRUE(log.sink().contains("Model processing error: Model processing failed: "));
  EXPECT_TRUE(log.sink().contains("Attempting error recovery for: Model processing failed: "));
  EXPECT_TRUE(log.sink().contains("Recovering from model processing error - resetting decoder state"));
  EXPECT_TRUE(log.sink().contains("Successfully reset decoder state during error recovery"));
}

TEST_F(SlidingWindowAsrManagerTest, AFailingRecogniserSetUpStartsNothingAndMayBeRetried) {
  auto manager = SlidingWindowAsrManager::make(wholeFrameConfig());
  // A copy, so that removing its decoder leaves the shared models whole for the start that
  // follows.
  auto models = speakableModels();
  models.decoder = nullptr;
  EXPECT_THROW(manager->start(models, AudioSource::microphone), ASRError);
  // The recogniser object is there after the failed start, but the manager does not count as
  // started, so the next start is accepted.
  EXPECT_NE(manager->recognizer(), nullptr);
  manager->start(speakableModels(), AudioSource::system);
  EXPECT_EQ(manager->source(), AudioSource::system);
  try {
    manager->start(speakableModels(), AudioSource::microphone);
    FAIL() << "a second start must be refused";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::streamAlreadyExists);
    // The message names the source that was asked for, not the system source that is already
    // running. The refused call leaves that source in place.
    EXPECT_STREQ(error.what(), "A stream already exists for source: microphone");
  }
  EXPECT_EQ(manager->source(), AudioSource::system);
}

// Lifecycle

TEST_F(SlidingWindowAsrManagerTest, ResetStartsAgainAtSampleZeroWithoutLeftContext) {
  auto manager = started(wholeFrameConfig());
  auto updates = manager->transcriptionUpdates();
  // Exactly one window: the chunk of 179200 samples and the right context of 32000.
  streamAll(*manager, speak({{"alpha", 40}}, 211200));
  const auto first = nextUpdate(updates);  // every buffer so far has been consumed
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "alpha");

  manager->reset();
  EXPECT_EQ(manager->volatileTranscript(), "");
  EXPECT_EQ(manager->confirmedTranscript(), "");
  // Created after the reset, so it holds the calls of the second stream and nothing from the
  // first.
  ForwardRecorder recorder({"audio_signal"});
  streamAll(*manager, speak({{"bravo", 50}}, 211200));
  EXPECT_EQ(manager->finish(), "bravo");

  // The first window is the chunk and its right context; then the remainder is flushed.
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 2u);
  // 179200 + 32000 = 211200. Left context carried over from before the reset would make this
  // longer.
  EXPECT_EQ(calls[0].at("audio_length"), std::vector<float>{211200});
  const auto received = drain(updates);
  ASSERT_EQ(texts(received), (std::vector<std::string>{"bravo", ""}));
  // Word times count from the reset as well: frame 50 is 4.0 s into the new stream.
  EXPECT_DOUBLE_EQ(received[0].tokenTimings.at(0).startTime, 50 * 0.08);
}

TEST_F(SlidingWindowAsrManagerTest, CancelEndsTheUpdateConsumersLoop) {
  auto manager = started(wholeFrameConfig());
  std::atomic<int> seen{0};
  // The stream is moved into the thread's closure, and the lambda is mutable because next()
  // changes it. The loop ends when next() returns nothing, so join() would hang if cancel() did
  // not end the stream.
  std::thread consumer([&, updates = manager->transcriptionUpdates()]() mutable {
    while (updates.next()) ++seen;
  });
  streamAll(*manager, speak({{"alpha", 40}}, 211200));
  manager->cancel();
  consumer.join();
  // The audio completes one window, and cancel() may come before or after its update.
  EXPECT_LE(seen.load(), 1);
  EXPECT_TRUE(log.sink().contains("SlidingWindowAsrManager cancelled"));
  manager->finish();  // the task ends without waiting for the rest
}

TEST_F(SlidingWindowAsrManagerTest, FinishReturnsTheMergedTokensAndLeavesTheUpdatesOpen) {
  auto manager = started(wholeFrameConfig());
  streamAll(*manager, speak({{"alpha", 40}, {"bravo", 190}}, 400000));
  EXPECT_EQ(manager->finish(), "alpha bravo");
  EXPECT_TRUE(log.sink().contains("Final transcription: 11 characters"));

  // Updates of windows recognised before the first read are gone; the stream ends at cancel().
  auto updates = manager->transcriptionUpdates();
  bool timedOut = false;
  EXPECT_FALSE(updates.next(std::chrono::milliseconds(20), &timedOut));
  // A timeout means the stream is still open with nothing in it, as opposed to one that has ended.
  EXPECT_TRUE(timedOut);
  streamAll(*manager, speak({{"late", 10}}, 16000));  // dropped after finish
  manager->cancel();
  EXPECT_FALSE(updates.next(std::chrono::seconds(5), &timedOut));
  // The flag was true after the earlier call, so it must be cleared when the stream has ended.
  // That is how a reader tells the end from a timeout.
  EXPECT_FALSE(timedOut);
  // A second finish() returns the same text, without the word that was sent in between.
  EXPECT_EQ(manager->finish(), "alpha bravo");
}

// Windows advance by 140 frames and overlap by 50, so some words are heard twice. "while" at frame
// 125 lies in window 0, which ends at frame 165, and in window 1, which starts at frame 115, and
// must appear once in the merged text.
TEST_F(SlidingWindowAsrManagerTest, ASentenceOverAMinuteComesBackWordForWord) {
  const std::vector<std::string> words = {
      "streaming", "speech",  "arrives", "in",    "pieces",   "while",   "every",     "window", "overlaps",
      "its",       "friends", "so",      "each",  "spoken",   "word",    "must",      "come",   "back",
      "exactly",   "one",     "time",    "after", "merging",  "joins",   "windows",   "together",
      "without",   "losing",  "anything", "near", "seams",    "today"};
  std::vector<Word> spoken;
  std::string sentence;
  for (std::size_t k = 0; k < words.size(); ++k) {
    // Words start 23 frames apart. The last, at 10 + 31 × 23 = 723, still fits in the 750 frames
    // of the minute.
    spoken.push_back({words[k], 10 + static_cast<int64_t>(k) * 23});
    sentence += (k ? " " : "") + words[k];
  }
  auto manager = started(wholeFrameConfig());
  streamAll(*manager, speak(spoken, 60 * 16000));
  EXPECT_EQ(manager->finish(), sentence);
}

// Where a continued window starts decoding

TEST_F(SlidingWindowAsrManagerTest, AShortLeftContextLosesNoWordAtTheStartOfNewAudio) {
  // 4 s chunks with 0.4 s (5 frames) of context on each side. Window 2 covers frames 45 to 104
  // and window 3 frames 95 to 149; each hears its word at its own frames 15 to 19, past its
  // context but before the 25 frames a continued window used to skip.
  const SlidingWindowAsrConfig config{4.0, 1.0, 0.4, 0.4, 10.0, 0.8};
  const auto audio = speak({{"alpha", 10}, {"bravo", 60}, {"delta", 110}}, 192000);
  // The whole audio read in one batch sets the baseline, so a word missing below is lost by the
  // windowing and not by the fixture.
  auto batch = testing::longaudio::makeManager(speakableModels());
  EXPECT_EQ(batch->transcribe(audio, AudioSource::microphone).text, "alpha bravo delta");

  auto manager = started(config);
  auto updates = manager->transcriptionUpdates();
  streamAll(*manager, audio);
  EXPECT_EQ(manager->finish(), "alpha bravo delta");
  EXPECT_EQ(texts(drain(updates)), (std::vector<std::string>{"alpha", "bravo", "delta"}));
}

// Where windows meet

TEST_F(SlidingWindowAsrManagerTest, AWordCutByAWindowsEndIsMergedAsTheNextWindowHeardIt) {
  // 8 s chunks, 2 s of left and 2.015625 s of right context: window 0 ends 250 samples into
  // frame 125 and hears the diluted "m" there as "j"; window 1 hears "seam" whole. It repeats
  // "sea", which the merge needs to align the two readings and take the later one.
  const SlidingWindowAsrConfig config{8.0, 1.0, 2.0, 2.015625, 10.0, 0.8};
  auto manager = started(config);
  auto updates = manager->transcriptionUpdates();
  // Frame 122 plus three letters puts the "m" in frame 125, which starts at sample 160000. Window
  // 0 ends at 128000 + 32250 = 160250.
  streamAll(*manager, speak({{"alpha", 40}, {"seam", 122}}, 320000));
  EXPECT_EQ(manager->finish(), "alpha seam");
  const auto received = drain(updates);
  // Updates are not corrected afterwards: the first keeps "seaj" and the second brings the "m"
  // without repeating "sea". The mended word shows in the text from finish().
  EXPECT_EQ(texts(received), (std::vector<std::string>{"alpha seaj", "m", ""}));
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[1].tokenIds, std::vector<int64_t>{parakeet::tokensForText("seam").back()});
}

TEST_F(SlidingWindowAsrManagerTest, EveryWindowIsDecodedFromABlankDecoderState) {
  // Models whose tokens shift by the decoder runs since its state was zeroed: a window read
  // with the state the windows before it left reads other tokens than the window alone.
  const auto folder = testing::longaudio::modelFolder("state-dependent", [](const std::filesystem::path& folder) {
    parakeet::SetOptions options;
    options.stateDependent = true;
    parakeet::writeModelSet(folder, options);
  });
  const auto models = AsrModels::loadLocalOnly(folder, AsrModelVersion::v3);
  const auto audio = speak({{"alpha", 40}, {"bravo", 190}, {"delta", 320}}, 500000);
  auto manager = started(wholeFrameConfig(), models);
  auto updates = manager->transcriptionUpdates();
  streamAll(*manager, audio);
  manager->finish();
  const auto received = drain(updates);
  // The ranges follow from the 11.2 s chunks with 2 s of context; the last is cut at the end of
  // the audio. No word lies in an overlap, so merging removes no tokens and the lists can be
  // compared whole.
  const std::vector<Range> windows = {{0, 211200}, {147200, 390400}, {326400, 500000}};
  ASSERT_EQ(received.size(), windows.size());

  auto alone = testing::longaudio::makeManager(models);
  for (std::size_t k = 0; k < windows.size(); ++k) {
    SCOPED_TRACE(k);
    const auto [first, end] = windows[k];
    // Zeroes the state before every window. Without this the reference itself would depend on the
    // windows before it.
    alone->initializeDecoderState(AudioSource::microphone);
    const auto window = alone->transcribeStreamingChunk(
        std::span<const float>(audio).subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)),
        AudioSource::microphone, {}, k + 1 == windows.size());
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(window.tokens.empty());
    EXPECT_EQ(received[k].tokenIds, window.tokens);
  }
}

// Joint runs per window: the calls that follow each preprocessor call.
std::vector<std::size_t> jointRunsPerWindow(const ForwardRecorder& recorder) {
  std::vector<std::size_t> runs;
  for (const auto& call : recorder.calls()) {
    if (call.count("audio_signal")) {
      // A preprocessor call opens a new window, and the joint calls after it are counted there.
      // Joint calls seen before the first window are ignored.
      runs.push_back(0);
    } else if (call.count("encoder_step") && !runs.empty()) {
      ++runs.back();
    }
  }
  return runs;
}

TEST_F(SlidingWindowAsrManagerTest, PresetWindowsAreDecodedWholeFromTheirFirstFrame) {
  // Every window, decoded from a blank state, starts at its first frame, as it does alone:
  // window by window, as many joint runs.
  for (const auto& config : {SlidingWindowAsrConfig::defaultConfig(), SlidingWindowAsrConfig::streaming()}) {
    SCOPED_TRACE(config.leftContextSeconds);
    // The ramp is too quiet to be heard, so no emitted token changes the number of joint runs. A
    // manager that skipped frames at the start of a window would show fewer runs than the direct
    // pass.
    const auto audio = ramp(560000);
    std::vector<Range> windows;
    std::vector<std::size_t> managerRuns;
    {
      auto manager = started(config);
      ForwardRecorder recorder({"audio_signal", "encoder_step"});
      streamAll(*manager, audio);
      manager->finish();
      // The direct pass replays the ranges that were recorded here, so the comparison does not
      // rest on a schedule worked out by hand.
      windows = recordedRanges(recorder);
      managerRuns = jointRunsPerWindow(recorder);
    }
    ASSERT_GE(windows.size(), 3u);
    auto direct = testing::longaudio::makeManager(speakableModels());
    ForwardRecorder recorder({"audio_signal", "encoder_step"});
    for (std::size_t k = 0; k < windows.size(); ++k) {
      const auto [first, end] = windows[k];
      direct->initializeDecoderState(AudioSource::microphone);
      // The last window has to be marked as such, since decoding it takes a different number of
      // joint calls.
      direct->transcribeStreamingChunk(std::span<const float>(audio).subspan(static_cast<std::size_t>(first),
                                                                            static_cast<std::size_t>(end - first)),
                                       AudioSource::microphone, {}, k + 1 == windows.size());
    }
    EXPECT_EQ(jointRunsPerWindow(recorder), managerRuns);
  }
}

// The update stream

TEST_F(SlidingWindowAsrManagerTest, ReadingTheUpdatesAgainEndsTheStreamItReplaces) {
  auto manager = started(wholeFrameConfig());
  auto first = manager->transcriptionUpdates();
  auto second = manager->transcriptionUpdates();
  bool timedOut = false;
  EXPECT_FALSE(first.next(std::chrono::seconds(5), &timedOut));
  // Ended and timed out look the same from the return value alone; the flag tells them apart.
  EXPECT_FALSE(timedOut) << "the replaced stream must end, not wait for ever";
}

TEST_F(SlidingWindowAsrManagerTest, TheEndOfAReplacedStreamLeavesTheNewestOneConnected) {
  auto manager = started(wholeFrameConfig());
  auto newest = [&] {
    auto replaced = manager->transcriptionUpdates();
    // The returned stream is built before the local one is destroyed, which gives the order under
    // test: the old stream goes away while the new one is already connected.
    return manager->transcriptionUpdates();
    // `replaced` ends here, after it was finished: its termination must not disconnect `newest`.
  }();
  streamAll(*manager, speak({{"alpha", 40}}, 211200));
  const auto update = nextUpdate(newest);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->text, "alpha");
  manager->finish();
}

TEST_F(SlidingWindowAsrManagerTest, DroppingTheManagerEndsItsInputTaskAndUpdates) {
  auto manager = started(wholeFrameConfig());
  auto updates = manager->transcriptionUpdates();
  streamAll(*manager, speak({{"alpha", 40}}, 400000));
  std::weak_ptr<SlidingWindowAsrManager> weak = manager;
  // Releases the shared pointer and is not the manager's own reset(). The expired weak pointer
  // then shows that the input task holds no lasting reference to the manager.
  manager.reset();
  EXPECT_TRUE(weak.expired());
  bool timedOut = false;
  // Reads whatever was published before the manager went away. The loop also stops on a timeout,
  // so the flag checked below shows whether the stream really ended.
  while (updates.next(std::chrono::seconds(5), &timedOut)) {
  }
  EXPECT_FALSE(timedOut);
}

// Starting from the model hub, and rebuilding the recogniser

class SlidingWindowHubTest : public testing::HubTest {};

// Recovery has two steps: first the decoder state is reset, and when that fails too the recogniser
// is built again from the models. The window that failed is lost, so "bravo" is missing, but the
// tokens merged before it survive the rebuild and "alpha" stays in the final text.
TEST_F(SlidingWindowHubTest, StartsWithDownloadedModelsAndRebuildsARecogniserThatLostThem) {
  parakeet::writeModelSet(hub.repoFolder("Kestrane/parakeet-tdt-0.6b-v3-coreml"), {AsrModelVersion::v3});
  auto manager = SlidingWindowAsrManager::make(wholeFrameConfig());
  manager->start(AudioSource::system);
  EXPECT_EQ(manager->source(), AudioSource::system);
  auto updates = manager->transcriptionUpdates();
  const auto audio = speak({{"alpha", 40}, {"bravo", 190}, {"delta", 320}}, 500000);
  streamAll(*manager, std::span<const float>(audio).first(211200));
  // Waiting here makes sure the first window has been recognised before the models are taken away;
  // otherwise it could fail as well.
  const auto first = nextUpdate(updates);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "alpha");

  // The recogniser loses its models: its next window fails, and so does the decoder reset.
  const auto original = manager->recognizer();
  original->cleanup();
  streamAll(*manager, std::span<const float>(audio).subspan(211200));
  EXPECT_EQ(manager->finish(), "alpha delta");
  EXPECT_EQ(texts(drain(updates)), (std::vector<std::string>{"delta"}));
  EXPECT_NE(manager->recognizer(), original);
  const auto messages = log.sink().messages();
  // Compares whole messages, whereas the sink's contains() also accepts part of a line.
  const auto has = [&](const std::string& line) {
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  };
  EXPECT_TRUE(has("Failed to reset decoder state during recovery: AsrManager not initialized. Call initialize() first."));
  EXPECT_TRUE(has("Successfully reinitialized ASR manager during error recovery"));
}

// Vocabulary boosting

namespace ctc = testing::ctc;

CustomVocabularyContext vocabularyOf(std::size_t count, const std::string& text = "Zephyr",
                                     float minSimilarity = 0.5f) {
  CustomVocabularyContext vocabulary;
  vocabulary.minSimilarity = minSimilarity;
  for (std::size_t k = 0; k < count; ++k) {
    // A single term keeps its exact text, because tests look for it in the transcript. Several
    // terms get a number so that they differ.
    const auto name = count == 1 ? text : text + std::to_string(k);
    // The tokens are those of "zephyr" whatever the term's text is.
    vocabulary.terms.emplace_back(name, 10.0f, std::nullopt, std::nullopt, ctc::tokenIds("zephyr"));
  }
  return vocabulary;
}

class SlidingWindowBoostingTest : public SlidingWindowAsrManagerTest {
 protected:
  SlidingWindowBoostingTest() {
    // The tokenizer is always read from the default folder of the models' variant.
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    ctc::BundleOptions options;
    // Makes the CTC fixture listen to the last quarter of a frame, the part that zephyrStream()
    // writes for it.
    options.fourthQuarter = true;
    ctc::writeRepository(folder, options);
    ctcModels = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    // Models whose every CTC pass fails: a window that is rescored logs a warning.
    ctc::writeRepository(environment.root() / "failing-ctc", {.head = ctc::BundleOptions::Head::missing});
    failingCtcModels = CtcModels::loadDirect(environment.root() / "failing-ctc", CtcModelVariant::ctc110m);
  }

  // The Parakeet set hears "alpha" in window 0, "zefyr" in window 1 (frames 115 to 305) and
  // "delta" in the flush window; the CTC set, reading each frame's last quarter, hears "zephyr"
  // where "zefyr" is. The word's stream time (frame 230) lies past the end of the window's 190
  // CTC frames: unless it is moved onto the window the rescorer finds no evidence there.
  static std::vector<float> zephyrStream(float probability = 0.875f) {
    auto samples = speak({{"alpha", 40, probability}, {"zefyr", 230, probability}, {"delta", 320, probability}}, 500000);
    const auto spoken = ctc::tokenIds("zephyr");
    for (std::size_t k = 0; k < spoken.size(); ++k) {
      // Adding 1 keeps token 0 apart from silence, and dividing by a power of two keeps the level
      // exact in a float.
      const auto level = static_cast<float>(spoken[k] + 1) / 16384.0f;
      const auto frame = 230 + static_cast<int64_t>(k);
      // A frame has 1280 samples, so its last quarter is samples 960 to 1279. The other three
      // quarters keep what speak() wrote for the Parakeet set.
      for (int64_t i = 960; i < 1280; ++i) samples[static_cast<std::size_t>(frame * 1280 + i)] = level;
    }
    return samples;
  }

  // Declared before the models, and like all members built before the constructor body runs, so it
  // is in place when the body writes the model folders.
  testing::ScopedTestEnvironment environment;
  CtcModels ctcModels;
  CtcModels failingCtcModels;
};

TEST_F(SlidingWindowBoostingTest, TheVocabularySizeAndItsOwnFloorChooseTheSettings) {
  struct Case {
    std::size_t terms;
    float ownMinSimilarity;
    VocabularyBoosting::Settings expected;
    const char* large;
  };
  // Ten terms still count as a small vocabulary and eleven as a large one. The similarity floor is
  // the higher of the one for the size and the vocabulary's own: 120 terms with their own 0.7 get
  // 0.85, while 5 terms with 0.7 keep 0.7 instead of 0.5.
  const std::vector<Case> cases = {{10, 0.5f, {3.0f, 0.5f}, "false"},
                                   {11, 0.5f, {2.5f, 0.6f}, "true"},
                                   {120, 0.7f, {1.75f, 0.85f}, "true"},
                                   {5, 0.7f, {3.0f, 0.7f}, "false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terms);
    auto manager = SlidingWindowAsrManager::make(wholeFrameConfig());
    manager->configureVocabularyBoosting(vocabularyOf(c.terms, "Term", c.ownMinSimilarity), ctcModels);
    const auto boosting = manager->vocabularyBoosting();
    ASSERT_TRUE(boosting);
    const auto settings = boosting->settings(boosting->vocabSizeConfig);
    EXPECT_FLOAT_EQ(settings.cbw, c.expected.cbw);
    EXPECT_FLOAT_EQ(settings.minSimilarity, c.expected.minSimilarity);
    EXPECT_TRUE(log.sink().contains("Vocabulary boosting configured with " + std::to_string(c.terms) +
                                    " terms (isLargeVocab: " + c.large + ")"));
  }
}

TEST_F(SlidingWindowBoostingTest, AConfidentWindowAfterTheFirstGetsTheTerm) {
  auto manager = started(wholeFrameConfig());
  manager->configureVocabularyBoosting(vocabularyOf(1), ctcModels);
  auto updates = manager->transcriptionUpdates();
  streamAll(*manager, zephyrStream());
  // The merged tokens still spell the spoken word; the transcripts carry the term.
  EXPECT_EQ(manager->finish(), "alpha Zephyr delta");
  const auto received = drain(updates);
  ASSERT_EQ(texts(received), (std::vector<std::string>{"alpha", "Zephyr", "delta"}));
  // Rescoring changes the text of the update but not its tokens or their times.
  EXPECT_EQ(received[1].tokenIds, parakeet::tokensForText("zefyr"));
  EXPECT_DOUBLE_EQ(received[1].tokenTimings.front().startTime, 230 * 0.08);
  EXPECT_TRUE(log.sink().contains("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"));
  EXPECT_TRUE(log.sink().contains("  'zefyr' \u2192 'Zephyr'"));
}

// The failing CTC models serve as a probe: the warning appears exactly when a window is handed to
// the rescorer. In the silent case the threshold is 0, so windows without text pass confirmation
// with their confidence of 0.1 and are left alone just because they have nothing to rescore.
TEST_F(SlidingWindowBoostingTest, OnlyConfidentWindowsWithTimingsAreRescored) {
  struct Case {
    std::string name;
    float threshold;
    float probability;
    bool silent;
    bool rescored;
  };
  const std::vector<Case> cases = {
      {"confident windows with text", 0.8, 0.875f, false, true},
      {"windows that fail confirmation", 0.8, 0.5f, false, false},
      {"confident windows without text", 0.0, 0.875f, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = wholeFrameConfig();
    config.confirmationThreshold = c.threshold;
    auto manager = started(config);
    manager->configureVocabularyBoosting(vocabularyOf(1), failingCtcModels);
    streamAll(*manager, c.silent ? std::vector<float>(500000, 0.0f) : zephyrStream(c.probability));
    manager->finish();
    EXPECT_EQ(log.sink().contains("Vocabulary rescoring failed: "), c.rescored);
    // A warning left over from the first case would make the next one fail.
    log.sink().clear();
  }
}

TEST_F(SlidingWindowBoostingTest, AFailedReconfigurationKeepsThePreviousOne) {
  auto manager = started(wholeFrameConfig());
  manager->configureVocabularyBoosting(vocabularyOf(1), ctcModels);
  // The other variant's default folder holds no tokenizer.
  auto otherVariant = ctcModels;
  otherVariant.variant = CtcModelVariant::ctc06b;
  EXPECT_ANY_THROW(manager->configureVocabularyBoosting(vocabularyOf(20, "Term"), otherVariant));
  const auto kept = manager->vocabularyBoosting();
  ASSERT_TRUE(kept);
  // One term and not 20: the settings are replaced after everything for the new ones has loaded.
  // The stream below shows that the kept configuration still works.
  EXPECT_EQ(kept->customVocabulary.terms.size(), 1u);
  streamAll(*manager, zephyrStream());
  EXPECT_EQ(manager->finish(), "alpha Zephyr delta");
}

// Configuration and records

TEST(SlidingWindowAsrConfig, PresetsAndCustomValues) {
  EXPECT_EQ(SlidingWindowAsrConfig::defaultConfig(), (SlidingWindowAsrConfig{15.0, 2.0, 10.0, 2.0, 10.0, 0.85}));
  EXPECT_EQ(SlidingWindowAsrConfig(), SlidingWindowAsrConfig::defaultConfig());
  EXPECT_EQ(SlidingWindowAsrConfig::streaming(), (SlidingWindowAsrConfig{11.0, 1.0, 2.0, 2.0, 10.0, 0.8}));
  // The second value of a custom configuration is half the chunk, with 1.0 s as the upper limit:
  // 1.5 s gives 0.75, and 5 s gives 1.0 instead of 2.5.
  EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.7), (SlidingWindowAsrConfig{1.5, 0.75, 10.0, 2.0, 10.0, 0.7}));
  EXPECT_EQ(SlidingWindowAsrConfig::custom(5.0, 0.7).hypothesisChunkSeconds, 1.0);
  // A NaN chunk must give the limit here and not spread. Such a configuration can be created, but
  // make() refuses it.
  EXPECT_EQ(SlidingWindowAsrConfig::custom(NAN, 0.7).hypothesisChunkSeconds, 1.0);
  EXPECT_EQ(SlidingWindowAsrConfig::streaming().asrConfig(), ASRConfig::defaultConfig());
}

TEST(SlidingWindowAsrConfig, LengthsThatCannotBeScheduledAreRefused) {
  // Zero is finite and not negative, so it passes the range check and is refused by the separate
  // rule about covering a sample. 1e300 is finite too, but outside the range that can be counted
  // in samples.
  const std::vector<std::pair<SlidingWindowAsrConfig, std::string>> cases = {
      {{0.0, 1.0, 2.0, 2.0, 10.0, 0.8}, "Invalid configuration: chunkSeconds must cover at least one sample"},
      {{NAN, 1.0, 2.0, 2.0, 10.0, 0.8}, "Invalid configuration: chunkSeconds must be a finite, non-negative length within range"},
      {{11.0, 1.0, -2.0, 2.0, 10.0, 0.8}, "Invalid configuration: leftContextSeconds must be a finite, non-negative length within range"},
      {{11.0, 1.0, 2.0, INFINITY, 10.0, 0.8}, "Invalid configuration: rightContextSeconds must be a finite, non-negative length within range"},
      {{1e300, 1.0, 2.0, 2.0, 10.0, 0.8}, "Invalid configuration: chunkSeconds must be a finite, non-negative length within range"},
  };
  for (const auto& [config, message] : cases) {
    try {
      SlidingWindowAsrManager::make(config);
      ADD_FAILURE() << message;
    } catch (const SlidingWindowAsrError& error) {
      EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  // Contexts of zero are allowed; just the chunk itself needs a length.
  EXPECT_NO_THROW(SlidingWindowAsrManager::make({0.1, 1.0, 0.0, 0.0, 10.0, 0.8}));
}

TEST(SlidingWindowAsrError, Descriptions) {
  // The wrapped error travels as an exception_ptr, and its own text has to appear after the prefix
  // of the outer one.
  const auto underlying = std::make_exception_ptr(ASRError::invalidAudioData());
  const std::string inner = ASRError::invalidAudioData().what();
  const std::vector<std::pair<SlidingWindowAsrError, std::string>> cases = {
      {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), "A stream already exists for source: system"},
      {SlidingWindowAsrError::audioBufferProcessingFailed(underlying), "Audio buffer processing failed: " + inner},
      {SlidingWindowAsrError::audioConversionFailed(underlying), "Audio conversion failed: " + inner},
      {SlidingWindowAsrError::modelProcessingFailed(underlying), "Model processing failed: " + inner},
      {SlidingWindowAsrError::invalidConfiguration("bad"), "Invalid configuration: bad"},
      {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
      {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
  // Binding the temporary to a const reference keeps it alive to the end of the test. The call
  // goes through the base class and must still give the derived text.
  const Error& base = SlidingWindowAsrError::bufferOverflow();
  EXPECT_STREQ(base.what(), "Audio buffer overflow occurred");
}

}  // namespace
}  // namespace sonmark
