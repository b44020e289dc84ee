/*
 * Tests AsrManager from input checks through decoding to token text, against fixture models whose
 * output follows from tokens written into the audio. Many cases build audio with spoken() and
 * tokensOf(), transcribe it and compare text, timings and confidence. Others call the stages one
 * by one, where a handle is good for a single use, or read the decoder state, which serves as a
 * run counter. The array cache is shared, so pool checks compare with a count taken earlier in the
 * same test. A second fixture covers the token helpers with a vocabulary and no models.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/Foundation/MLArrayCache.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<float> spoken(const std::vector<parakeet::SpokenToken>& tokens, int64_t totalSamples = 32000) {
  return parakeet::speakTokens(tokens, totalSamples);
}

std::vector<parakeet::SpokenToken> tokensOf(const std::string& text, float probability = 0.9f) {
  std::vector<parakeet::SpokenToken> tokens;
  for (auto id : parakeet::tokensForText(text)) tokens.push_back({id, 1, probability});
  return tokens;
}

std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// The fixture decoder's hidden state grows with each run, so its first value counts the runs since
// the state was zeroed. A freshly primed state reads 1.
float stateCounter(const TdtDecoderState& state) { return state.hiddenState->floatAt(0); }

const std::vector<int64_t> kWindowShape{1, 240000};

// The model sets are written once for the suite. Tests initialize the manager with different sets
// and change its state, so each gets a new one.
class AsrManagerTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TemporaryDirectory();
    parakeet::SetOptions options;
    options.version = AsrModelVersion::tarnParakeetPro;
    parakeet::writeModelSet(folder_->path() / "pro", options);
    options.version = AsrModelVersion::tdtCtc110m;
    parakeet::writeModelSet(folder_->path() / "110m", options);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    manager_ = std::make_unique<AsrManager>();
    // The constructor fills the pool in the background; let it finish before counting.
    for (int i = 0; i < 2000 && sharedMLArrayCache().pooledCount({2, 1, 640}, MLMultiArrayDataType::float32) < 5; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }

  static AsrModels load(AsrModelVersion version) {
    return AsrModels::loadLocalOnly(folder_->path() / (version == AsrModelVersion::tdtCtc110m ? "110m" : "pro"),
                                    version);
  }

  static TemporaryDirectory* folder_;
  std::unique_ptr<AsrManager> manager_;
};

TemporaryDirectory* AsrManagerTests::folder_ = nullptr;

TEST_F(AsrManagerTests, InputChecksComeBeforeAnyWork) {
  EXPECT_FALSE(manager_->isAvailable());
  EXPECT_EQ(errorText([&] { manager_->transcribe(std::vector<float>(10), AudioSource::microphone); }),
            "AsrManager not initialized. Call initialize() first.");
  EXPECT_EQ(errorText([&] { manager_->initializeDecoderState(AudioSource::system); }),
            "AsrManager not initialized. Call initialize() first.");
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  EXPECT_TRUE(manager_->isAvailable());
  // 15999 is one sample short of the 16000 that make one second.
  EXPECT_EQ(errorText([&] { manager_->transcribe(std::vector<float>(15999), AudioSource::microphone); }),
            "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
}

TEST_F(AsrManagerTests, TranscribesSpokenTokensWithTimings) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  const auto result = manager_->transcribe(spoken(tokensOf("hello world")), AudioSource::microphone);
  EXPECT_EQ(result.text, "hello world");
  EXPECT_DOUBLE_EQ(result.duration, 2.0);
  ASSERT_TRUE(result.tokenTimings.has_value());
  // Ten tokens, not eleven: a space is part of the piece that starts a word, as in " h", and the
  // final text drops the leading one.
  ASSERT_EQ(result.tokenTimings->size(), 10u);
  EXPECT_EQ(result.tokenTimings->front().token, " h");
  EXPECT_DOUBLE_EQ(result.tokenTimings->front().startTime, 0.0);
  EXPECT_NEAR(result.tokenTimings->at(1).startTime, 0.08, 1e-9);
  EXPECT_NEAR(result.confidence, 0.9f, 1e-6);
  EXPECT_GT(result.processingTime, 0.0);
}

TEST_F(AsrManagerTests, OneSecondIsRoundedToThirteenFrames) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  // A token in the last whole frame of the rounded window (frame 11 of 13) is decoded.
  std::vector<float> samples(16000, 0.0f);
  // Frame 11 covers samples 14080-15359 and starts at 11 * 0.08 = 0.88 s.
  parakeet::writeFrame(samples, 11, {parakeet::tokensForText("x").front(), 1, 0.8f});
  const auto result = manager_->transcribe(samples, AudioSource::microphone);
  EXPECT_EQ(result.text, "x");
  EXPECT_DOUBLE_EQ(result.duration, 1.0);
  ASSERT_EQ(result.tokenTimings->size(), 1u);
  EXPECT_NEAR(result.tokenTimings->front().startTime, 0.88, 1e-9);
  // Frame 12 (samples 15360-16639) lies only partly inside the second; it is still decoded,
  // since the decoder gets 13 frames. Duration 0 keeps the decoder on that frame.
  std::vector<float> partial(16000, 0.0f);
  parakeet::writeFrame(partial, 12, {parakeet::tokensForText("x").front(), 0, 0.8f});
  // Cuts the audio back to one second, whatever length writing frame 12 left it with.
  partial.resize(16000);
  const auto lastFrame = manager_->transcribe(partial, AudioSource::microphone);
  ASSERT_TRUE(lastFrame.tokenTimings.has_value());
  ASSERT_FALSE(lastFrame.tokenTimings->empty());
  // The token may come out more than once while the decoder stays on the frame, so every timing is
  // checked: 12 * 0.08 = 0.96 s.
  for (const auto& timing : *lastFrame.tokenTimings) EXPECT_NEAR(timing.startTime, 0.96, 1e-9);
  // Without a valid length the input's length is the sample count.
  const auto input = manager_->preparePreprocessorInput(samples);
  EXPECT_EQ(input->multiArray("audio_length")->int32At(0), 16000);
  EXPECT_EQ(input->multiArray("audio_signal")->shape(), (std::vector<int64_t>{1, 16000}));
  // The input came from a direct call, so its pooled array is given back here by hand; otherwise
  // the pool would be one array short.
  sharedMLArrayCache().returnArray(input->multiArray("audio_signal"));
}

TEST_F(AsrManagerTests, ConfidenceRules) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  struct Case {
    std::vector<parakeet::SpokenToken> tokens;
    float expected;
  };
  const std::vector<Case> cases = {
      {{}, 0.1f},                                                      // nothing said
      {tokensOf("ab", 0.02f), 0.1f},                                   // raised to the floor
      {{{1, 1, 0.5f}, {2, 1, 0.7f}}, 0.6f},                            // the mean
  };
  for (const auto& testCase : cases) {
    const auto result = manager_->transcribe(spoken(testCase.tokens), AudioSource::microphone);
    EXPECT_NEAR(result.confidence, testCase.expected, 1e-6) << result.text;
  }
}

TEST(AsrManagerConfidence, TheSharedRule) {
  ScopedLogCapture log;
  const AppLogger logger("ASR");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::string text;
    std::size_t tokens;
    std::vector<float> confidences;
    float expected;
    bool warns;
  };
  // The mean of 0.0 and 0.1 is 0.05, which ends at the floor of 0.1, while 1.5 is cut to 1. A
  // single NaN makes the whole mean NaN, and that gives 1. Three tokens can't be paired with two
  // confidences, so the result is 0.5 with a warning, the same as for an empty list.
  const std::vector<Case> cases = {
      {"blank text, line breaks included", " \n\t", 2, {0.9f, 0.9f}, 0.1f, false},
      {"the mean", "ab", 2, {0.5f, 0.75f}, 0.625f, false},
      {"capped at 1", "ab", 2, {1.5f, 1.5f}, 1.0f, false},
      {"raised to 0.1", "ab", 2, {0.0f, 0.1f}, 0.1f, false},
      {"a mean that is not a number gives 1", "ab", 2, {nan, 0.5f}, 1.0f, false},
      {"confidences that do not pair with the tokens", "ab", 3, {0.9f, 0.9f}, 0.5f, true},
      {"no confidences", "ab", 2, {}, 0.5f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must see just its own warnings; the last two expect the same line.
    log.sink().clear();
    EXPECT_EQ(AsrManager::resultConfidence(c.text, c.tokens, c.confidences, logger), c.expected);
    EXPECT_EQ(log.sink().contains("Expected token confidences but got none - this should not happen"), c.warns);
  }
}

TEST_F(AsrManagerTests, DecoderStatesAreIsolatedOrBoundAndPrimedAfterEachCall) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  manager_->resetDecoderState();
  const float primed = stateCounter(manager_->decoderState(AudioSource::microphone));
  EXPECT_EQ(primed, 1.0f);  // one Decoder run since the state was zeroed

  const auto audio = spoken(tokensOf("abc"));
  // With the last argument true, the call leaves the source's state as primed, though decoding ran
  // in between.
  manager_->transcribeWithState(audio, AudioSource::system, false, true);
  EXPECT_EQ(stateCounter(manager_->decoderState(AudioSource::system)), primed);
  EXPECT_EQ(stateCounter(manager_->decoderState(AudioSource::microphone)), primed);

  // With false, the run count and the last token stay in the system state after the call; the
  // microphone state has to remain untouched.
  manager_->transcribeWithState(audio, AudioSource::system, false, false);
  EXPECT_GT(stateCounter(manager_->decoderState(AudioSource::system)), primed);
  EXPECT_EQ(stateCounter(manager_->decoderState(AudioSource::microphone)), primed);
  EXPECT_TRUE(manager_->decoderState(AudioSource::system).lastToken.has_value());

  // Begins with the leftovers of the call above in the system state and must not leave them
  // behind.
  manager_->transcribe(audio, AudioSource::system);
  for (auto source : {AudioSource::microphone, AudioSource::system}) {
    const auto state = manager_->decoderState(source);
    EXPECT_EQ(stateCounter(state), 1.0f);
    EXPECT_FALSE(state.lastToken.has_value());
  }
}

TEST_F(AsrManagerTests, OverlappingCallsEachGiveTheTextTheyGiveAlone) {
  // Tokens shift by the decoder's run count, so a call that saw another's LSTM values would
  // read different text.
  TemporaryDirectory set;
  parakeet::SetOptions options;
  options.version = AsrModelVersion::tarnParakeetPro;
  // Without a text that depends on the state, calls that mixed up their states would go unnoticed.
  options.stateDependent = true;
  parakeet::writeModelSet(set.path(), options);
  manager_->initialize(AsrModels::loadLocalOnly(set.path(), options.version));

  // Many tokens each, so that most of a call is spent decoding.
  const auto input = [](const std::string& word) {
    // Each word used here, with its space, divides 120, so each text ends at exactly 120
    // characters. At no more than one frame per character that fits the 156 whole frames in 200000
    // samples, which stay below the 240000 of one window.
    std::string text;
    while (text.size() < 120) text += word + " ";
    return spoken(tokensOf(text), 200000);
  };
  const std::vector<std::vector<float>> inputs = {input("hello world"), input("abc"), input("sonmark speaks"),
                                                  input("xy z")};
  std::vector<std::string> alone;
  for (const auto& input : inputs) alone.push_back(manager_->transcribe(input, AudioSource::microphone).text);
  // Guards the test itself: if "abc" came out unshifted, the comparisons below would prove nothing
  // about isolation.
  EXPECT_NE(alone[1].substr(0, 3), "abc") << "the fixture's text should depend on the decoder state";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(manager_->transcribe(inputs[i], AudioSource::system).text, alone[i]);
  }

  constexpr int kThreads = 6;
  constexpr int kCalls = 8;
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        // The sum t + call picks both input and source. With four inputs, 0 and 2 go to the
        // microphone and 1 and 3 to the system source. Threads 0 and 2 therefore start with
        // different inputs on the same source, and threads 0 and 4 with the same input.
        const std::size_t input = static_cast<std::size_t>(t + call) % inputs.size();
        const auto source = (t + call) % 2 == 0 ? AudioSource::microphone : AudioSource::system;
        const auto text = manager_->transcribe(inputs[input], source).text;
        if (text != alone[input]) {
          // Only the list of mismatches is written by several threads; inputs and alone are just
          // read.
          std::lock_guard lock(mutex);
          wrong.push_back("\"" + text + "\" instead of \"" + alone[input] + "\"");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The message is built only when the check fails, so front() isn't reached on an empty list. The
  // threads are joined by now, so no lock is needed.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls, first " << wrong.front();
  // Both sources are left primed, as after any call.
  for (auto source : {AudioSource::microphone, AudioSource::system}) {
    const auto state = manager_->decoderState(source);
    EXPECT_EQ(stateCounter(state), 1.0f);
    EXPECT_FALSE(state.lastToken.has_value());
  }
}

TEST_F(AsrManagerTests, DecoderStateAllocationFailureThrowsBadAlloc) {
  ScopedLogCapture log;
  // Asks for 2^60 layers, far more than memory can hold. The failure is logged and still reaches
  // the caller as std::bad_alloc.
  EXPECT_THROW(TdtDecoderState::make(int64_t{1} << 60, manager_->logger()), std::bad_alloc);
  EXPECT_TRUE(log.sink().contains("Failed to allocate decoder state: "));
}

TEST_F(AsrManagerTests, FusedSetHasOneDecoderLayer) {
  manager_->initialize(load(AsrModelVersion::tdtCtc110m));
  EXPECT_EQ(manager_->getDecoderLayers(), 1);
  EXPECT_EQ(manager_->decoderState(AudioSource::microphone).hiddenState->shape()[0], 1);
  EXPECT_EQ(manager_->transcribe(spoken(tokensOf("hi")), AudioSource::microphone).text, "hi");
  manager_->cleanup();
  EXPECT_FALSE(manager_->isAvailable());
  // cleanup() drops the models but keeps the layer count and the vocabulary, so states read
  // afterwards still have one layer.
  EXPECT_EQ(manager_->decoderState(AudioSource::system).hiddenState->shape()[0], 1);
  EXPECT_FALSE(manager_->vocabulary().empty());
}

TEST_F(AsrManagerTests, FailuresLeaveNoStoredOutputAndThePoolBalanced) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  auto& pool = sharedMLArrayCache();
  // Baseline for the whole test: each path below, failed or not, has to come back to this count. A
  // lost array would make it smaller, and one returned twice would make it larger.
  const auto before = pool.pooledCount(kWindowShape, MLMultiArrayDataType::float32);

  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_THROW(manager_->transcribe(spoken(tokensOf("a")), AudioSource::microphone, cancelled.get_token()),
               CancellationError);
  EXPECT_EQ(pool.pooledCount(kWindowShape, MLMultiArrayDataType::float32), before);

  // Stages used twice: the second use of a handle fails, and the audio goes back once.
  std::vector<float> padded(240000, 0.0f);
  const auto preprocessed = manager_->preparePreprocessorOutput(padded, 16640);
  // One array is out while the output is stored. The condition keeps the unsigned count from
  // wrapping below zero when the pool is empty.
  EXPECT_EQ(pool.pooledCount(kWindowShape, MLMultiArrayDataType::float32), before - (before > 0 ? 1 : 0));
  // Takes the preprocessor entry out of its store, which is why the repeat below finds nothing.
  const auto encoded = manager_->prepareParakeetEncoderOutput(preprocessed, false);
  EXPECT_EQ(errorText([&] { manager_->prepareParakeetEncoderOutput(preprocessed, false); }),
            "ASR processing failed: Prepared preprocessor output is unavailable");
  auto state = manager_->decoderState(AudioSource::microphone);
  manager_->executeMLInferenceWithTimings(encoded, padded, 16640, std::nullopt, state, 0, false, 0);
  EXPECT_EQ(errorText([&] {
              manager_->executeMLInferenceWithTimings(encoded, padded, 16640, std::nullopt, state, 0, false, 0);
            }),
            "ASR processing failed: Prepared encoder output is unavailable");
  EXPECT_EQ(pool.pooledCount(kWindowShape, MLMultiArrayDataType::float32), before);
  EXPECT_EQ(manager_->preparedPreprocessorOutputCount(), 0u);
  EXPECT_EQ(manager_->preparedEncoderOutputCount(), 0u);

  // Discarded entries return their arrays; a second discard does nothing.
  const auto kept = manager_->preparePreprocessorOutput(padded, 240000);
  manager_->discardParakeetPreprocessorOutput(kept);
  manager_->discardParakeetPreprocessorOutput(kept);
  EXPECT_EQ(pool.pooledCount(kWindowShape, MLMultiArrayDataType::float32), before);
}

TEST_F(AsrManagerTests, SnapshotOutputsOwnPooledBackingsUntilDiscarded) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  std::vector<float> padded(240000, 0.0f);
  // The preprocessor handle goes straight into the encoder stage, which uses it up, so only the
  // encoder output is left to discard.
  const auto encoded =
      manager_->prepareParakeetEncoderOutput(manager_->preparePreprocessorOutput(padded, 240000), true);
  EXPECT_EQ(manager_->preparedEncoderOutputCount(), 1u);
  manager_->discardParakeetEncoderOutput(encoded);
  manager_->discardParakeetEncoderOutput(encoded);
  EXPECT_EQ(manager_->preparedEncoderOutputCount(), 0u);
}

TEST_F(AsrManagerTests, StreamingWindowsKeepContextAndDropSeamDuplicates) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  // Both windows run on the microphone state, so it is reset once here and not between them.
  manager_->resetDecoderState(AudioSource::microphone);
  const auto first =
      manager_->transcribeStreamingChunk(spoken(tokensOf("abcd")), AudioSource::microphone, {}, true);
  EXPECT_EQ(first.tokens, parakeet::tokensForText("abcd"));
  EXPECT_EQ(first.timestamps.size(), first.tokens.size());
  // The next window repeats "cd" before going on with "e".
  const auto second = manager_->transcribeStreamingChunk(spoken({{3, 1, 0.9f}, {4, 1, 0.9f}, {5, 1, 0.9f}}),
                                                         AudioSource::microphone, first.tokens, true);
  // Tokens 3 and 4 match the end of the previous window and are dropped, which leaves 5.
  // Timestamps, confidences and durations have to be cut by the same number, or they would no
  // longer pair up with the tokens.
  EXPECT_EQ(second.tokens, std::vector<int64_t>{5});
  EXPECT_EQ(second.timestamps.size(), 1u);
  EXPECT_EQ(second.confidences.size(), 1u);
  EXPECT_EQ(second.durations.size(), 1u);
  // The repeats are kept apart, as decoded, for callers that align windows by time.
  EXPECT_EQ(second.repeats.tokens, (std::vector<int64_t>{3, 4}));
  ASSERT_EQ(second.repeats.timestamps.size(), 2u);
  EXPECT_LT(second.repeats.timestamps.back(), second.timestamps.front());
  EXPECT_EQ(second.repeats.confidences, (std::vector<float>{0.9f, 0.9f}));
  EXPECT_EQ(second.repeats.durations.size(), 2u);
  EXPECT_TRUE(first.repeats.tokens.empty());
}

TEST_F(AsrManagerTests, AContinuedStreamingWindowStartsNoLaterThanItsNewAudio) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  std::vector<parakeet::FrameSpec> frames;
  // Frame t says token 200 + t, so the first token decoded tells on which frame decoding began.
  for (int64_t t = 0; t < 40; ++t) frames.push_back({200 + t, 1, 0.5f});
  const auto window = parakeet::speakFrames(frames);
  // Pairs a left context with the frame expected from it: 6400 / 1280 = 5, 8000 / 1280 = 6.25
  // starts on frame 6, and 160000 / 1280 = 125 is held to 25.
  struct Case {
    std::optional<int64_t> leftContextSamples;
    int64_t firstFrame;
  };
  // A frame holding any new sample is decoded; 2 s of context or more start 25 frames in, as
  // a window without a stated context does.
  const Case cases[] = {{std::nullopt, 25}, {32000, 25}, {160000, 25}, {6400, 5}, {8000, 6}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftContextSamples.value_or(-1));
    // Each case needs a fresh state; otherwise it would continue from the window of the case
    // before.
    manager_->resetDecoderState(AudioSource::microphone);
    // A silent window that is not the last leaves the decoder at its end, with no time jump.
    manager_->transcribeStreamingChunk(std::vector<float>(32000, 0.0f), AudioSource::microphone, {}, false);
    const auto next = manager_->transcribeStreamingChunk(window, AudioSource::microphone, {}, false, {},
                                                         c.leftContextSamples);
    ASSERT_FALSE(next.timestamps.empty());
    EXPECT_EQ(next.timestamps.front(), c.firstFrame);
    EXPECT_EQ(next.tokens.front(), 200 + c.firstFrame);
  }
}

TEST_F(AsrManagerTests, LongTranscriptionFailureEndsTheProgressStreamWithItsError) {
  manager_->initialize(load(AsrModelVersion::tarnParakeetPro));
  auto stream = manager_->transcriptionProgressStream();
  EXPECT_TRUE(manager_->transcriptionProgressStream().sameStream(stream));
  std::stop_source cancelled;
  cancelled.request_stop();
  // One sample more than a single window holds, so the audio counts as long input, which reports
  // progress. The stream is fetched beforehand, since the failed run ends it.
  EXPECT_ANY_THROW(manager_->transcribe(std::vector<float>(240001), AudioSource::microphone, cancelled.get_token()));
  // The starting 0.0 can still be read after the run has failed; the error comes with the next
  // read.
  EXPECT_EQ(stream.next(), 0.0);
  EXPECT_ANY_THROW(stream.next());
  // The ended stream may be replaced a little after the failure, so this polls for up to 2000
  // rounds of a millisecond.
  for (int i = 0; i < 2000 && manager_->transcriptionProgressStream().sameStream(stream); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  auto next = manager_->transcriptionProgressStream();
  EXPECT_FALSE(next.sameStream(stream));
  EXPECT_EQ(next.next(), 0.0);
}

// MARK: Token text and timings

class AsrTokenTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The escaped prefix comes out as a space, so id 5 reads " Hello". Id 7 has an empty piece,
    // and 42, used below, isn't in the map.
    std::map<int64_t, std::string> vocabulary{{5, "\xE2\x96\x81Hello"}, {6, "\xE2\x96\x81world"}, {7, ""}};
    // The helpers tested here need just the vocabulary, so the four model pointers are null and
    // nothing is transcribed with this manager.
    AsrModels models(nullptr, nullptr, nullptr, nullptr, {}, vocabulary, AsrModelVersion::v3);
    manager_.initialize(models);
  }
  AsrManager manager_;
};

TEST_F(AsrTokenTests, TokenTextJoinsPiecesAndKeepsTimingsByPosition) {
  const std::vector<TokenTiming> timings{{"x", 0, 0.0, 0.1, 0.9f}, {"y", 0, 0.1, 0.2, 0.8f}, {"z", 0, 0.2, 0.3, 0.7f}};
  // The unknown id 42 is skipped but still uses up its place in the timings: id 6 stands third and
  // so gets the third timing, which starts at 0.2.
  const auto [text, converted] = manager_.convertTokensWithExistingTimings({5, 42, 6}, timings);
  EXPECT_EQ(text, "Hello world");
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[0].token, " Hello");
  EXPECT_EQ(converted[1].token, " world");
  EXPECT_EQ(converted[1].tokenId, 6);
  EXPECT_DOUBLE_EQ(converted[1].startTime, 0.2);
  // With fewer timings than tokens the text is still complete, but only the first token gets a
  // timing.
  const auto [shortText, shortTimings] = manager_.convertTokensWithExistingTimings({5, 6}, {timings[0]});
  EXPECT_EQ(shortText, "Hello world");
  EXPECT_EQ(shortTimings.size(), 1u);
  EXPECT_EQ(manager_.convertTokensWithExistingTimings({}, timings).first, "");
}

TEST_F(AsrTokenTests, TokenTimingsFromFramesAndDurations) {
  struct Case {
    std::vector<int64_t> ids, timestamps;
    std::vector<float> confidences;
    std::vector<int64_t> durations;
    std::vector<std::pair<double, double>> expected;
  };
  // Times are frames of 0.08 s. Without durations a token ends where the next begins, and the last
  // one after one frame: 0.96 to 1.04. A duration of 3 gives 0.96 + 0.24 = 1.2, and 0 counts as
  // none. Two tokens on frame 10 still get one frame each, 0.8 to 0.88. Three ids with two
  // timestamps give no timings at all, but two durations for three ids give timings for the first
  // two.
  const std::vector<Case> cases = {
      {{5, 6}, {10, 12}, {0.9f, 0.8f}, {}, {{0.8, 0.96}, {0.96, 1.04}}},
      {{5, 6}, {10, 12}, {0.9f, 0.8f}, {1, 3}, {{0.8, 0.88}, {0.96, 1.2}}},
      {{5, 6}, {10, 12}, {0.9f, 0.8f}, {0, 3}, {{0.8, 0.96}, {0.96, 1.2}}},
      {{5, 6}, {12, 10}, {0.9f, 0.8f}, {}, {{0.8, 0.96}, {0.96, 1.04}}},
      {{5, 6}, {10, 10}, {0.9f, 0.8f}, {}, {{0.8, 0.88}, {0.8, 0.88}}},
      {{5, 6, 7}, {10, 12}, {0.9f, 0.8f, 0.7f}, {}, {}},
      {{5, 6, 7}, {1, 2, 3}, {0.9f, 0.8f, 0.7f}, {1, 1}, {{0.08, 0.16}, {0.16, 0.24}}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& testCase = cases[c];
    const auto timings =
        manager_.createTokenTimings(testCase.ids, testCase.timestamps, testCase.confidences, testCase.durations);
    // Has to stop the test on a mismatch, since the loop below indexes expected by the size of
    // timings.
    ASSERT_EQ(timings.size(), testCase.expected.size()) << c;
    for (std::size_t i = 0; i < timings.size(); ++i) {
      EXPECT_NEAR(timings[i].startTime, testCase.expected[i].first, 1e-9) << c << "/" << i;
      EXPECT_NEAR(timings[i].endTime, testCase.expected[i].second, 1e-9) << c << "/" << i;
    }
  }
  const auto reordered = manager_.createTokenTimings({5, 6}, {12, 10}, {0.9f, 0.8f}, {});
  // Ordering by time carries the id along: 6 was given frame 10 and so comes first.
  EXPECT_EQ(reordered[0].tokenId, 6);
  // An unknown id is kept here under a made-up name, while convertTokensWithExistingTimings()
  // skips it.
  EXPECT_EQ(manager_.createTokenTimings({42}, {1}, {0.5f}, {})[0].token, "token_42");
  EXPECT_EQ(manager_.createTokenTimings({5}, {1}, {0.5f}, {})[0].token, " Hello");
}

TEST_F(AsrTokenTests, SeamDuplicatesAreRemoved) {
  struct Case {
    std::vector<int64_t> previous, current;
    int64_t maxOverlap;
    std::vector<int64_t> deduped;
    int64_t removed;
  };
  // The removed count runs from the start of current. {3, 4} ends previous and starts current, so
  // 2 go; {2, 3} matches one place in, and the 9 before it goes too, making 3. A single shared
  // token is dropped for 7883 and 7952 but kept for 4 and 5. With a maxOverlap of 1 the pair {3,
  // 4} is too long to be matched.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, {3, 4, 5}, 12, {5}, 2},
      {{1, 2, 3, 4}, {9, 2, 3, 7}, 12, {7}, 3},
      {{1, 2, 7883}, {7883, 8, 9}, 12, {8, 9}, 1},
      {{1, 2, 5}, {5, 8, 9}, 12, {5, 8, 9}, 0},
      {{4}, {4, 5}, 12, {4, 5}, 0},
      {{1, 2, 3, 4}, {3, 4, 5}, 1, {3, 4, 5}, 0},
      {{1, 7952}, {7952, 1}, 12, {1}, 1},
  };
  for (const auto& testCase : cases) {
    const auto [deduped, removed] =
        manager_.removeDuplicateTokenSequence(testCase.previous, testCase.current, testCase.maxOverlap);
    EXPECT_EQ(deduped, testCase.deduped);
    EXPECT_EQ(removed, testCase.removed);
  }
}

}  // namespace
