/*
 * Speaks through the real eSpeak engine and checks what arrives at the callback. Audio comes
 * asynchronously: a test passes a callback made by Delivery to write, waits for the end block,
 * then reads the counters under the same mutex the callback takes. The tests share one engine, so
 * an utterance should have ended before the next test starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "VoiceHelper/EspeakSynthesizer.h"

namespace sonmark::voicehelper {
namespace {

using namespace std::chrono_literals;

// The engine keeps global state: one per test process.
EspeakSynthesizer& engine() {
  static EspeakSynthesizer instance;
  return instance;
}

// Records what one utterance delivered.
struct Delivery {
  std::mutex mutex;
  std::condition_variable changed;
  int blocks = 0;
  int ends = 0;
  std::size_t frames = 0;

  // The callback keeps a pointer to this Delivery, which therefore has to outlive the utterance.
  BufferCallback callback() {
    return [this](const PCMBuffer& buffer) {
      {
        std::lock_guard guard(mutex);
        // A block without frames marks the end. Ends are counted, not flagged, so that a duplicate
        // shows up.
        if (buffer.frameLength == 0) {
          ++ends;
        } else {
          ++blocks;
          frames += buffer.frameLength;
          EXPECT_EQ(buffer.channelCount, 1u);
          EXPECT_EQ(buffer.int16ChannelData.size(), 1u);
          EXPECT_TRUE(buffer.floatChannelData.empty());
        }
      }
      changed.notify_all();
    };
  }
  bool waitForEnd(std::chrono::seconds limit = 20s) {
    std::unique_lock guard(mutex);
    // The predicate is tested before the first sleep, so an end that came before this call is not
    // missed. False means the limit ran out.
    return changed.wait_for(guard, limit, [&] { return ends > 0; });
  }
};

TEST(EspeakSynthesizerTest, VoicesAreTheEnginesWithDefaultQualityAndNoTraits) {
  const auto voices = engine().speechVoices();
  ASSERT_FALSE(voices.empty());
  for (const auto& voice : voices) {
    EXPECT_FALSE(voice.identifier.empty());
    EXPECT_FALSE(voice.language.empty()) << voice.identifier;
    EXPECT_EQ(voice.quality, VoiceQuality::standard);
    EXPECT_EQ(voice.traits, 0u);
  }
  const auto british = engine().defaultVoice("EN-GB");
  ASSERT_TRUE(british);
  EXPECT_EQ(british->language, "en-gb");
  EXPECT_FALSE(engine().defaultVoice("xx"));
}

TEST(EspeakSynthesizerTest, SpeaksPlainTextThenEndsOnce) {
  const auto voice = engine().defaultVoice("en-us");
  ASSERT_TRUE(voice);
  Delivery delivery;
  // Read as markup this would be an empty document and give no audio at all.
  engine().write("<speak></speak>", *voice, delivery.callback());
  ASSERT_TRUE(delivery.waitForEnd());
  // Leaves time for a wrong second end block to arrive before the count is compared with 1.
  std::this_thread::sleep_for(50ms);
  std::lock_guard guard(delivery.mutex);
  EXPECT_GT(delivery.blocks, 0);
  // Integer division makes this 5512 frames, a quarter of a second at 22050 Hz.
  EXPECT_GT(delivery.frames, 22050u / 4);
  EXPECT_EQ(delivery.ends, 1);
}

TEST(EspeakSynthesizerTest, UnknownVoiceStillEnds) {
  Delivery delivery;
  // A voice the engine cannot load gives no audio, but the end block must still come, or a caller
  // waiting for it would hang until its own timeout.
  engine().write("hello", Voice{"no/such-voice", "None", "en", VoiceQuality::standard, 0},
                 delivery.callback());
  ASSERT_TRUE(delivery.waitForEnd());
  std::lock_guard guard(delivery.mutex);
  EXPECT_EQ(delivery.blocks, 0);
  EXPECT_EQ(delivery.ends, 1);
}

TEST(EspeakSynthesizerTest, StoppingEndsALongUtteranceEarly) {
  const auto voice = engine().defaultVoice("en-us");
  ASSERT_TRUE(voice);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "This sentence is read again and again. ";
  Delivery delivery;
  engine().write(text, *voice, delivery.callback());
  {
    std::unique_lock guard(delivery.mutex);
    // Waits for the first audio block, so that the stop hits speech that is already running.
    ASSERT_TRUE(delivery.changed.wait_for(guard, 20s, [&] { return delivery.blocks > 0; }));
  }
  engine().stopSpeaking();
  ASSERT_TRUE(delivery.waitForEnd());
  std::lock_guard guard(delivery.mutex);
  EXPECT_EQ(delivery.ends, 1);
  // Far less than the whole text, which runs to many minutes.
  EXPECT_LT(delivery.frames, 22050u * 60);
}

}  // namespace
}  // namespace sonmark::voicehelper
