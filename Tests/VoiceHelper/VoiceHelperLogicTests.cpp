/*
 * Follows a spoken request through the voice helper stage by stage: ranking and choosing a voice,
 * collecting the engine's blocks into a WAV, waiting for the engine, and answering a JSON line.
 * FakeSynthesizer plays the engine, so voices and audio are fixed and slow or failing engines can
 * be scripted. Audio leaves the helper as base64 text, which pcmOf and collect turn back into
 * samples for comparison. The timeout tests run on the real clock and leave margins for a busy
 * machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Base64Text.h"
#include "FakeSynthesizer.h"
#include "VoiceHelper/VoiceHelper.h"

namespace sonmark::voicehelper {
namespace {

using namespace std::chrono_literals;
using testing::decodeBase64;
using testing::FakeSynthesizer;
using testing::makeVoice;

std::vector<std::string> identifiers(const std::vector<Voice>& list) {
  std::vector<std::string> ids;
  for (const auto& voice : list) ids.push_back(voice.identifier);
  return ids;
}

std::vector<std::int16_t> pcmOf(const ReplyBuffer& text) {
  const std::string wav = decodeBase64(text.view());
  // The samples start after the 44-byte header, two bytes each, so the text must hold at least a
  // full header. They are copied with memcpy because the string's bytes are not typed or aligned
  // as int16.
  std::vector<std::int16_t> samples((wav.size() - 44) / 2);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  return samples;
}

std::vector<std::int16_t> collect(const PCMBuffer& buffer) {
  Samples samples;
  // append returns true only for the end block. None is sent here, as wav also works on a
  // collection that has not ended.
  EXPECT_FALSE(samples.append(buffer));
  auto wav = samples.wav();
  // An empty result stands for no WAV at all.
  if (!wav) return {};
  return pcmOf(*wav);
}

// --- ranking ---

struct RankCase {
  VoiceQuality quality;
  const char* identifier;
  unsigned traits;
  int expected;
};

TEST(VoiceRankTest, ScoresQualityIdentifierAndTraits) {
  // Quality gives 300, 200 or 100. A listed identifier part takes off 50, the novelty trait 80 and
  // the personal trait 1000. The last case adds them all up: 100 - 50 - 80 - 1000 = -1030.
  const RankCase cases[] = {
      {VoiceQuality::premium, "com.example.zoe", 0, 300},
      {VoiceQuality::premium, "com.apple.speech.synthesis.voice.Alex", 0, 250},
      {VoiceQuality::enhanced, "com.example.ava", 0, 200},
      {VoiceQuality::enhanced, "com.apple.eloquence.en-US.Reed", 0, 150},
      {VoiceQuality::standard, "gmw/en", 0, 100},
      // At most one identifier penalty.
      {VoiceQuality::standard, "eloquence.speech.synthesis.voice", 0, 50},
      // Substring tests are case-sensitive.
      {VoiceQuality::standard, "Eloquence", 0, 100},
      {VoiceQuality::premium, "com.example.zoe", kNoveltyVoiceTrait, 220},
      {VoiceQuality::premium, "com.example.zoe", kPersonalVoiceTrait, -700},
      {VoiceQuality::standard, "speech.synthesis.voice", kNoveltyVoiceTrait | kPersonalVoiceTrait, -1030},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rank(makeVoice(c.identifier, "en-US", c.quality, c.traits)), c.expected) << c.identifier;
  }
}

// --- language matching and ordering ---

class VoicesForLanguageTest : public ::testing::Test {
 protected:
  FakeSynthesizer engine;
  void SetUp() override {
    // These voices all score 100 and no default is set, so results must come back in exactly this
    // order. The languages are interleaved to show that matching filters without regrouping.
    engine.installed = {
        makeVoice("de-at", "de-AT"),
        makeVoice("en-gb", "en-GB"),
        makeVoice("de-de", "de-DE"),
        makeVoice("en-us-1", "en-US"),
        makeVoice("en-us-2", "en-US"),
        makeVoice("dashes", "--"),
        makeVoice("fr", "fr"),
    };
  }
};

TEST_F(VoicesForLanguageTest, MatchesCaseAndSeparatorInsensitively) {
  EXPECT_EQ(identifiers(voices(engine, "EN_us")), identifiers(voices(engine, "en-US")));
  // The line above would also pass if both lists were empty; this one pins the content.
  EXPECT_EQ(identifiers(voices(engine, "EN_us")), (std::vector<std::string>{"en-us-1", "en-us-2"}));
}

TEST_F(VoicesForLanguageTest, BareCodeFindsEveryRegion) {
  EXPECT_EQ(identifiers(voices(engine, "de")), (std::vector<std::string>{"de-at", "de-de"}));
}

TEST_F(VoicesForLanguageTest, ExactRegionWinsOverOtherRegions) {
  // One exact match is enough to leave out the other regions. The base language is tried only when
  // no exact match exists, as for en-AU below.
  EXPECT_EQ(identifiers(voices(engine, "en_GB")), (std::vector<std::string>{"en-gb"}));
  // No en-AU voice: every English voice.
  EXPECT_EQ(identifiers(voices(engine, "en-AU")),
            (std::vector<std::string>{"en-gb", "en-us-1", "en-us-2"}));
}

TEST_F(VoicesForLanguageTest, UnknownEmptyOrSubtaglessLanguagesFindNothing) {
  EXPECT_TRUE(voices(engine, "xx").empty());
  EXPECT_TRUE(voices(engine, "").empty());
  // Only an exact match: a language without subtags has no base to match.
  EXPECT_EQ(identifiers(voices(engine, "--")), (std::vector<std::string>{"dashes"}));
  EXPECT_TRUE(voices(engine, "-").empty());
}

TEST(VoicesOrderTest, DefaultVoiceLeadsItsRankOnly) {
  FakeSynthesizer engine;
  engine.installed = {
      makeVoice("a", "en-US", VoiceQuality::premium),
      makeVoice("b", "en-US", VoiceQuality::premium),
      makeVoice("c", "en-US", VoiceQuality::premium),
      makeVoice("d", "en-US", VoiceQuality::enhanced),
      makeVoice("e", "en-US"),
  };
  // Without a default, equal ranks keep the system order.
  EXPECT_EQ(identifiers(voices(engine, "en-US")), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  engine.defaults["en-US"] = "c";
  // c ties with a and b at 300 and moves to the front of that group. The others keep their order.
  EXPECT_EQ(identifiers(voices(engine, "en-US")), (std::vector<std::string>{"c", "a", "b", "d", "e"}));
  // A default of lower rank does not jump ahead of better voices.
  engine.defaults["en-US"] = "e";
  EXPECT_EQ(identifiers(voices(engine, "en-US")), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(VoicesOrderTest, IdentifierPenaltySortsBetweenQualities) {
  FakeSynthesizer engine;
  // The scores are 200, 250, 300, -700 and 100 from top to bottom. The penalised premium voice
  // lands between plain premium and enhanced, and the personal one falls behind everything.
  engine.installed = {
      makeVoice("enhanced", "en-US", VoiceQuality::enhanced),
      makeVoice("com.apple.speech.synthesis.voice.Old", "en-US", VoiceQuality::premium),
      makeVoice("premium", "en-US", VoiceQuality::premium),
      makeVoice("personal", "en-US", VoiceQuality::premium, kPersonalVoiceTrait),
      makeVoice("plain", "en-US"),
  };
  EXPECT_EQ(identifiers(voices(engine, "en")),
            (std::vector<std::string>{"premium", "com.apple.speech.synthesis.voice.Old", "enhanced",
                                      "plain", "personal"}));
}

TEST(VoicesOrderTest, DefaultIsAskedForTheFirstMatchLanguageAsReported) {
  FakeSynthesizer engine;
  engine.installed = {makeVoice("x", "en-029"), makeVoice("y", "en-GB")};
  // The first match for "en" is x, so the engine is asked for the default of "en-029", not of "en"
  // or "en-GB". This entry therefore changes nothing, while the one for "en-029" below puts y
  // first although y's own language is en-GB.
  engine.defaults["en-GB"] = "y";
  EXPECT_EQ(identifiers(voices(engine, "en")), (std::vector<std::string>{"x", "y"}));
  engine.defaults["en-029"] = "y";
  EXPECT_EQ(identifiers(voices(engine, "en")), (std::vector<std::string>{"y", "x"}));
}

// --- sample collection ---

TEST(SamplesTest, StereoFloatBecomesTheMeanOfBothChannels) {
  // The mean is scaled by 32767 and cut toward zero: (0.5 + 0) / 2 = 0.25 gives 8191.75, stored as
  // 8191, and -0.5 gives -16383.5, stored as -16383.
  const float left[] = {0.5f, -0.5f, 0.25f, 1.0f};
  const float right[] = {0.0f, -0.5f, -0.25f, 0.0f};
  const auto pcm = collect(PCMBuffer{4, 22050, 2, {left, right}, {}, {}});
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{8191, -16383, 0, 16383}));
}

TEST(SamplesTest, FloatValuesClipAndNaNIsSilence) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values are clipped to -1 and 1 before scaling, so the lowest result is -32767, not -32768. NaN
  // needs its own case, because converting it to an integer is undefined in C++. 0.99999 scales to
  // 32766.67 and is cut to 32766.
  const float values[] = {1.0f, 1.5f, -1.0f, -1.5f, inf, -inf, std::nanf(""), 0.99999f};
  const auto pcm = collect(PCMBuffer{8, 22050, 1, {values}, {}, {}});
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{32767, 32767, -32767, -32767, 32767, -32767, 0, 32766}));
}

TEST(SamplesTest, Int16ChannelsAverageWithTruncationTowardZero) {
  // -3 / 2 must give -1, where an arithmetic shift would give -2. The pairs of extreme values add
  // up to 65534 and -65536, so the sum needs more than 16 bits.
  const std::int16_t left[] = {-3, 32767, -32768, 5};
  const std::int16_t right[] = {0, 32767, -32768, 0};
  const auto pcm = collect(PCMBuffer{4, 22050, 2, {}, {left, right}, {}});
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{-1, 32767, -32768, 2}));
}

TEST(SamplesTest, Int32ChannelsKeepTheirUpperSixteenBits) {
  // The low half is dropped by a shift, not by division: -1 stays -1, where dividing by 65536
  // would give 0. 0x00018000 keeps its 1, and 0x0000FFFF has nothing in its upper half.
  const std::int32_t values[] = {0x7FFFFFFF, std::numeric_limits<std::int32_t>::min(), 0x00018000, -1, 0x0000FFFF};
  const auto mono = collect(PCMBuffer{5, 22050, 1, {}, {}, {values}});
  EXPECT_EQ(mono, (std::vector<std::int16_t>{32767, -32768, 1, -1, 0}));

  // Each channel is reduced to 16 bits before averaging: 3 and -6 give -3 / 2 = -1. Averaging the
  // full values first and shifting afterwards would give -2.
  const std::int32_t left[] = {3 << 16};
  const std::int32_t right[] = {-(6 << 16)};
  EXPECT_EQ(collect(PCMBuffer{1, 22050, 2, {}, {}, {left, right}}), (std::vector<std::int16_t>{-1}));
}

TEST(SamplesTest, FloatIsPreferredOverIntegerData) {
  const float floats[] = {0.5f};
  const std::int16_t ints[] = {-100};
  // 16383 comes from the float 0.5; the integer data would have given -100.
  EXPECT_EQ(collect(PCMBuffer{1, 22050, 1, {floats}, {ints}, {}}), (std::vector<std::int16_t>{16383}));
}

TEST(SamplesTest, BufferWithoutSampleDataGivesSilenceOfItsLength) {
  EXPECT_EQ(collect(PCMBuffer{3, 22050, 1, {}, {}, {}}), (std::vector<std::int16_t>{0, 0, 0}));
  // A channel count the data does not cover is treated as no data.
  const std::int16_t one[] = {7, 7};
  // Two channels are announced but only one pointer is there, so reading the second would run past
  // the list. Zero channels leave nothing to average. Both keep the length and give silence.
  EXPECT_EQ(collect(PCMBuffer{2, 22050, 2, {}, {one}, {}}), (std::vector<std::int16_t>{0, 0}));
  EXPECT_EQ(collect(PCMBuffer{2, 22050, 0, {}, {one}, {}}), (std::vector<std::int16_t>{0, 0}));
}

TEST(SamplesTest, EndsExactlyOnceAndIgnoresLaterBlocks) {
  Samples samples;
  const std::int16_t first[] = {1, 2};
  const std::int16_t late[] = {9, 9};
  EXPECT_FALSE(samples.append(PCMBuffer{2, 16000, 1, {}, {first}, {}}));
  EXPECT_TRUE(samples.append(PCMBuffer{}));
  // Only the first end block reports true, so a caller that acts on it acts once.
  EXPECT_FALSE(samples.append(PCMBuffer{}));
  // The late block has another rate as well, so the checks below show that neither its samples nor
  // its 48000 Hz got in.
  EXPECT_FALSE(samples.append(PCMBuffer{2, 48000, 1, {}, {late}, {}}));
  const auto wav = samples.wav();
  ASSERT_TRUE(wav);
  EXPECT_EQ(pcmOf(*wav), (std::vector<std::int16_t>{1, 2}));
  std::uint32_t rate = 0;
  // The sample rate sits at byte 24 of the header. The decoded string is a temporary that lives
  // until the end of this statement, long enough for the copy.
  std::memcpy(&rate, decodeBase64(wav->view()).data() + 24, 4);
  EXPECT_EQ(rate, 16000u);
  EXPECT_FALSE(samples.wav());  // handed over once
}

TEST(SamplesTest, WavHeaderDescribesMonoSixteenBitPCM) {
  Samples samples;
  const std::int16_t values[] = {0x0102, -2, 3};
  samples.append(PCMBuffer{3, 22050.75, 1, {}, {values}, {}});
  const auto wav = samples.wav();
  ASSERT_TRUE(wav);
  // The pieces with zero bytes need explicit lengths, or they would end at the first NUL. The RIFF
  // size 0x2A is 42: 36 header bytes after that field plus 6 bytes of samples. The rate 22050.75
  // is cut to 22050, and two bytes per sample make 44100 bytes a second.
  const std::string expected = std::string("RIFF") + std::string("\x2A\0\0\0", 4) + "WAVEfmt " +
                               std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                               std::string("\x22\x56\0\0\x44\xAC\0\0", 8) +  // 22050, 44100
                               std::string("\x02\0\x10\0", 4) + "data" + std::string("\x06\0\0\0", 4) +
                               std::string("\x02\x01\xFE\xFF\x03\x00", 6);
  EXPECT_EQ(decodeBase64(wav->view()), expected);
}

TEST(SamplesTest, TheWavFollowsTheStartingTextAcrossUnevenBlocks) {
  // Blocks of one, two and three samples cross the three-byte groups of base64 every way.
  Samples samples(ReplyBuffer("{\"audio\":\""));
  std::vector<std::int16_t> all;
  // A step of 97 makes every sample different, so a lost, repeated or swapped one shows. The 79
  // samples end at 7363, well inside 16 bits.
  std::int16_t next = -300;
  for (int block = 0; block < 40; ++block) {
    std::vector<std::int16_t> values(static_cast<std::size_t>(block % 3 + 1));
    for (auto& value : values) value = next += 97;
    all.insert(all.end(), values.begin(), values.end());
    samples.append(PCMBuffer{static_cast<std::uint32_t>(values.size()), 8000, 1, {}, {values.data()}, {}});
  }
  const auto text = samples.wav();
  ASSERT_TRUE(text);
  const std::string_view view = text->view();
  ASSERT_EQ(view.substr(0, 10), "{\"audio\":\"");
  // 79 samples and the header are 202 bytes, which makes 68 base64 groups or 272 characters. The
  // WAV thus adds a multiple of 4, and what remains comes from the 10 characters of starting text.
  EXPECT_EQ(view.size() % 4, 10u % 4);
  EXPECT_EQ(pcmOf(ReplyBuffer(view.substr(10))), all);
  EXPECT_EQ(decodeBase64(view.substr(10)).substr(0, 4), "RIFF");
}

TEST(SamplesTest, NoAudioOrNoRateGivesNothing) {
  Samples empty;
  EXPECT_TRUE(empty.append(PCMBuffer{}));
  EXPECT_FALSE(empty.wav());

  Samples zeroRate;
  const std::int16_t values[] = {1};
  // There is a sample here but no usable rate for the header, which counts the same as having no
  // audio.
  zeroRate.append(PCMBuffer{1, 0, 1, {}, {values}, {}});
  EXPECT_FALSE(zeroRate.wav());
}

// --- synthesis ---

TEST(SynthesizeTest, ReturnsTheCollectedWav) {
  FakeSynthesizer engine;
  engine.frames = 1600;
  const std::string wav = decodeBase64(synthesize(engine, "hello", makeVoice("v", "en")).view());
  // 1600 frames of two bytes each follow the header.
  ASSERT_EQ(wav.size(), 44u + 3200u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
}

TEST(SynthesizeTest, EngineThatDeliversOnlyTheEndFails) {
  FakeSynthesizer engine;
  engine.script = [](const std::string&, const Voice&, BufferCallback deliver) {
    deliver(PCMBuffer{});
    // The script runs on the engine's thread, so this second end may arrive when synthesize has
    // already thrown. The callback must not depend on anything that ended with that call.
    deliver(PCMBuffer{});
  };
  try {
    synthesize(engine, "hello", makeVoice("v", "en"));
    FAIL() << "expected a failure";
  } catch (const SystemVoiceError& error) {
    EXPECT_STREQ(error.what(), "The system voice produced no audio.");
    EXPECT_STREQ(SystemVoiceError::domain, "SystemVoice");
    EXPECT_EQ(error.code(), 1);
  }
}

TEST(SynthesizeTest, SilentEngineIsAbandonedAfterTheIdleLimit) {
  FakeSynthesizer engine;
  engine.script = [](const std::string&, const Voice&, BufferCallback deliver) {
    // Sleeps far beyond the 50 ms limit. The late end block still reaches the callback, because
    // the fake engine's destructor waits for this thread.
    std::this_thread::sleep_for(1s);
    deliver(PCMBuffer{});
  };
  const auto start = std::chrono::steady_clock::now();
  try {
    synthesize(engine, "hello", makeVoice("v", "en"), 50ms);
    FAIL() << "expected a failure";
  } catch (const SystemVoiceError& error) {
    EXPECT_STREQ(error.what(), "The system voice stopped responding.");
  }
  // Well before the engine would have finished, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // Giving up includes telling the engine to stop, and just once.
  EXPECT_EQ(engine.stops(), 1);
}

TEST(SynthesizeTest, SteadyEngineMayRunLongerThanTheIdleLimit) {
  FakeSynthesizer engine;
  engine.script = [](const std::string&, const Voice&, BufferCallback deliver) {
    const std::int16_t block[] = {5, 5, 5, 5};
    // 600 ms in all, in gaps far below the limit, so a loaded machine cannot stretch one past it.
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(50ms);
      deliver(PCMBuffer{4, 8000, 1, {}, {block}, {}});
    }
    deliver(PCMBuffer{});
  };
  // The 300 ms limit applies to the gap between blocks, not to the whole run: each block starts it
  // afresh, so 600 ms of speech passes without a stop.
  const std::string wav = decodeBase64(synthesize(engine, "hello", makeVoice("v", "en"), 300ms).view());
  EXPECT_EQ(wav.size(), 44u + 12u * 8u);
  EXPECT_EQ(engine.stops(), 0);
}

// --- request handling ---

class RequestHandlerTest : public ::testing::Test {
 protected:
  // Must stay above the handler, which is built from it: members are initialised in this order and
  // destroyed in reverse.
  FakeSynthesizer engine;
  RequestHandler handler{engine, 2000ms};
  void SetUp() override {
    engine.installed = {
        makeVoice("en.plain", "en-US"),
        makeVoice("en.best", "en-US", VoiceQuality::premium),
        makeVoice("fr.one", "fr-FR", VoiceQuality::enhanced),
    };
  }
  Json handle(const std::string& line) {
    const ReplyBuffer reply = handler.handle(line);
    // Each reply is one line, and the reader on the other side depends on the newline to find its
    // end. The JSON parser skips it as whitespace.
    EXPECT_EQ(reply.view().back(), '\n');
    return Json::parse(reply.view());
  }
};

TEST_F(RequestHandlerTest, MalformedLinesGetTheInvalidReplyWithoutId) {
  // Nesting this deep could exhaust the stack of a parser that recurses for each level, so it has
  // to end in an ordinary error reply.
  const std::string deep(100000, '[');
  // Valid JSON that is not an object is refused like broken JSON, and so are trailing characters
  // and bad UTF-8. The id is left out even where one could be made out, as in the fourth case.
  const std::string cases[] = {"", "   ", "hello", "{\"id\":1", "[1,2]", "\"text\"", "42", "null",
                               "{\"id\":1}{", "{\"text\":\"\xFF\"}", deep};
  for (const auto& line : cases) {
    EXPECT_EQ(serializeReply(handle(line)), "{\"type\":\"error\",\"error\":\"Invalid request\"}\n")
        << line.substr(0, 20);
  }
}

TEST_F(RequestHandlerTest, OnlyIntegralIdsAreEchoed) {
  // A number with no fraction counts as integral, so 2.0 gives 2. Strings, booleans, fractions and
  // values beyond the int64 range give 0, the same id as a request without one, and do not make
  // the request invalid.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"7", 7},   {"-3", -3}, {"2.0", 2},   {"1.5", 0},  {"\"7\"", 0},
      {"true", 0}, {"null", 0}, {"18446744073709551615", 0}, {"9223372036854775807", 9223372036854775807},
      {"1e300", 0},
  };
  for (const auto& [id, expected] : cases) {
    // The text is a single space, so the request ends before a voice is looked up, yet the id is
    // already echoed.
    const Json reply = handle(std::string("{\"id\":") + id + ",\"text\":\" \"}");
    EXPECT_EQ(reply["id"], expected) << id;
    EXPECT_EQ(reply["error"], "Nothing to read aloud.");
  }
}

TEST_F(RequestHandlerTest, VoicesListingRanksByLanguageOrListsAllUnranked) {
  const Json english = handle(R"({"id":3,"voices":true,"language":"en_us"})");
  EXPECT_EQ(english["type"], "voices");
  EXPECT_EQ(english["id"], 3);
  ASSERT_EQ(english["voices"].size(), 2u);
  EXPECT_EQ(english["voices"][0],
            (Json{{"id", "en.best"}, {"name", "Name of en.best"}, {"language", "en-US"}, {"quality", "premium"}}));
  // The standard quality is written as "default" in replies.
  EXPECT_EQ(english["voices"][1]["quality"], "default");

  // Without a language the list is not sorted: en.plain stays first as installed, though en.best
  // ranks higher. A language with no voices gives an empty array, not an error.
  const Json all = handle(R"({"voices":true})");
  EXPECT_EQ(all["id"], 0);
  ASSERT_EQ(all["voices"].size(), 3u);
  EXPECT_EQ(all["voices"][0]["id"], "en.plain");
  EXPECT_EQ(all["voices"][2]["quality"], "enhanced");

  EXPECT_EQ(handle(R"({"voices":true,"language":"ja"})")["voices"], Json::array());
}

TEST_F(RequestHandlerTest, VoicesOtherThanTrueMeansSynthesis) {
  // Only the JSON value true asks for a listing. A string or a number is not converted.
  for (const char* value : {"false", "\"true\"", "1"}) {
    const Json reply = handle(std::string("{\"id\":4,\"voices\":") + value + ",\"language\":\"fr\",\"text\":\"bonjour\"}");
    EXPECT_EQ(reply["type"], "result") << value;
  }
}

TEST_F(RequestHandlerTest, WhitespaceOnlyTextHasNothingToRead) {
  // Missing text and text of another type are treated like blank text. The last case mixes JSON
  // escapes with U+00A0, U+3000 and U+2028 as raw UTF-8.
  const std::string cases[] = {R"({"language":"en"})", R"({"language":"en","text":5})",
                               R"({"language":"en","text":""})",
                               "{\"language\":\"en\",\"text\":\" \\n\\t\\r\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\"}"};
  for (const auto& line : cases) EXPECT_EQ(handle(line)["error"], "Nothing to read aloud.") << line;
  // Shows that the engine was never asked to speak, whatever the replies said.
  EXPECT_TRUE(engine.spoken().empty());
}

TEST_F(RequestHandlerTest, LanguageWithoutVoicesNamesItAsGiven) {
  const std::string tail =
      ". Add one in System Settings > Accessibility > Read & Speak (Spoken Content on older macOS) > "
      "System Voice > Manage Voices.";
  // The language appears as the request spelled it, not in the normalised form used for matching.
  EXPECT_EQ(handle(R"({"id":9,"text":"hi","language":"XX_yy"})"),
            (Json{{"type", "error"}, {"id", 9}, {"error", "No system voice is installed for XX_yy" + tail}}));
  EXPECT_EQ(handle(R"({"text":"hi"})")["error"], "No system voice is installed for " + tail);
}

TEST_F(RequestHandlerTest, PreferredVoiceIsUsedOnlyAmongTheCandidates) {
  Json reply = handle(R"({"id":5,"text":"  hello  ","language":"en","voice":"en.plain"})");
  EXPECT_EQ(reply["voice"], "Name of en.plain");
  EXPECT_EQ(reply["quality"], "default");

  // Unknown, other-language and differently-cased identifiers fall back to the best voice.
  for (const char* preferred : {"nope", "fr.one", "EN.PLAIN"}) {
    reply = handle(std::string(R"({"text":"hello","language":"en","voice":")") + preferred + "\"}");
    EXPECT_EQ(reply["voice"], "Name of en.best") << preferred;
    EXPECT_EQ(reply["quality"], "premium");
  }
  const auto spoken = engine.spoken();
  // One call with the preferred voice and three with the fallback. write records a call before it
  // starts the thread, so all four are there once the replies are back.
  ASSERT_EQ(spoken.size(), 4u);
  // The engine gets the trimmed text, without the spaces around it.
  EXPECT_EQ(spoken[0], (std::pair<std::string, std::string>{"en.plain", "hello"}));
  EXPECT_EQ(spoken[1].first, "en.best");
}

TEST_F(RequestHandlerTest, ResultCarriesTheWavInBase64) {
  // Two samples keep the audio short enough to compare in full: 48 bytes become 64 characters
  // without padding.
  engine.frames = 2;
  const Json reply = handle(R"({"id":6,"text":"hi","language":"fr"})");
  EXPECT_EQ(reply["type"], "result");
  EXPECT_EQ(reply["id"], 6);
  // 44-byte header plus two samples of 1000 (0x03E8) at 16 kHz.
  EXPECT_EQ(reply["audio"], "UklGRigAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQQAAADoA+gD");
  EXPECT_EQ(reply["voice"], "Name of fr.one");
  EXPECT_EQ(reply["quality"], "enhanced");
}

TEST_F(RequestHandlerTest, EngineFailureIsAReply) {
  // The failure thrown during synthesis must not leave handle. It becomes an error reply that
  // still carries the id.
  engine.script = [](const std::string&, const Voice&, BufferCallback deliver) { deliver(PCMBuffer{}); };
  EXPECT_EQ(handle(R"({"id":8,"text":"hi","language":"en"})"),
            (Json{{"type", "error"}, {"id", 8}, {"error", "The system voice produced no audio."}}));
}

TEST(ReplyFormatTest, ReadyLineAndCompactSerialisation) {
  EXPECT_EQ(serializeReply(readyReply()), "{\"type\":\"ready\",\"engine\":\"AVSpeechSynthesizer\"}\n");
  EXPECT_EQ(serializeReply(Json{{"type", "error"}, {"id", 1}, {"error", "caf\xC3\xA9 \"q\""}}),
            "{\"type\":\"error\",\"id\":1,\"error\":\"caf\xC3\xA9 \\\"q\\\"\"}\n");
}

TEST(Base64Test, EncodesWithPaddingHoweverTheBytesArrive) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) {
    // The encoder has to carry one or two left-over bytes from one append to the next. Pieces of 1
    // to 4 bytes break the three-byte groups at every position, and finish writes the rest with
    // its padding.
    for (std::size_t piece = 1; piece <= 4; ++piece) {
      // The text already in the buffer must stay and must not shift the grouping, which counts
      // only the encoder's own bytes.
      ReplyBuffer text("x");
      Base64Encoder encoder(text);
      // substr shortens the last piece by itself. Empty input skips the loop, so only finish runs.
      for (std::size_t at = 0; at < in.size(); at += piece) encoder.append(std::string_view(in).substr(at, piece));
      encoder.finish();
      EXPECT_EQ(text.view(), "x" + out) << in << " in pieces of " << piece;
    }
  }
}

TEST(TrimWhitespaceTest, RemovesUnicodeWhitespaceAtBothEnds) {
  // Trimming has to compare whole characters, not bytes. The zero-width space shares its first two
  // bytes with the paragraph separator, and é ends in the same byte A9, yet both stay. An invalid
  // byte such as FF is kept, while the space after it still goes.
  const std::pair<std::string, std::string> cases[] = {
      {"  hello world \n", "hello world"},
      {"\xE3\x80\x80hi\xC2\xA0", "hi"},        // ideographic space, no-break space
      {"\xE2\x80\xA9x y\xC2\x85", "x y"},      // paragraph separator, next line
      {"\xE2\x80\x8Bzero", "\xE2\x80\x8Bzero"},  // zero-width space is not whitespace
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\t\v\f\r", ""},
      {"\xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimWhitespace(in), out) << in;
}

}  // namespace
}  // namespace sonmark::voicehelper
