#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "AudioHAL.h"
#include "CommandLine.h"
#include "SystemTap.h"

using namespace sonmark::audiotap;
using Arguments = std::vector<std::string>;

TEST(AudioTapCommandLine, OptionTakesTheArgumentAfterTheFirstMatch) {
  EXPECT_EQ(option({"helper", "tap", "--rate", "8000", "--rate", "9000"}, "--rate"), "8000");
  EXPECT_EQ(option({"helper", "--rate", "tap"}, "--rate"), "tap");
  EXPECT_FALSE(option({"helper", "tap", "--rate"}, "--rate"));
  EXPECT_FALSE(option({"helper", "tap"}, "--rate"));
}

TEST(AudioTapCommandLine, RateFallsBackToTheDefaultUnlessItIsASaneRate) {
  const std::vector<std::pair<std::string, double>> cases{
      {"8000", 8000},       {"384000", 384000},   {"44100.5", 44100.5}, {"48000", 48000},
      {"abc", 16000},       {" 8000", 16000},     {"8000 ", 16000},     {"", 16000},
      {"0", 16000},         {"-16000", 16000},    {"7999", 16000},      {"384001", 16000},
      {"inf", 16000},       {"nan", 16000},       {"1e300", 16000},     {"0x1f40", 8000}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outputRateOption({"helper", "tap", "--rate", text}), expected) << text;
  }
  EXPECT_EQ(outputRateOption({"helper", "tap"}), 16000);
  EXPECT_EQ(outputRateOption({"helper", "tap", "--rate"}), 16000);
}

TEST(AudioTapCommandLine, IntervalHasAFloorAndADefault) {
  const std::vector<std::pair<std::string, double>> cases{
      {"0.1", 0.25}, {"0.25", 0.25}, {"2.5", 2.5}, {"abc", 1}, {"-3", 0.25}, {"nan", 1}, {"", 1}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(intervalOption({"helper", "calls", "--interval", text}), expected) << text;
  }
  EXPECT_EQ(intervalOption({"helper", "calls"}), 1);
}

TEST(AudioTapCommandLine, BundleIDsDropEmptyPiecesWithoutTrimming) {
  EXPECT_EQ(bundleIDsOption({"h", "tap", "--bundle-ids", "a,b"}), (Arguments{"a", "b"}));
  EXPECT_EQ(bundleIDsOption({"h", "tap", "--bundle-ids", ",a,,b,"}), (Arguments{"a", "b"}));
  EXPECT_EQ(bundleIDsOption({"h", "tap", "--bundle-ids", " a , b"}), (Arguments{" a ", " b"}));
  EXPECT_TRUE(bundleIDsOption({"h", "tap", "--bundle-ids", ",,,"}).empty());
  EXPECT_TRUE(bundleIDsOption({"h", "tap"}).empty());
}

TEST(AudioTapCommandLine, EmitWritesOneCompactLineAndSkipsWhatCannotBeSerialised) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(emit({{"type", "rate"}, {"inputRate", 44100.0}}, fds[1]));
  EXPECT_TRUE(emit({{"type", std::string("bad \xFF text")}}, fds[1]));
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, text.find('\n'))),
            (nlohmann::json{{"type", "rate"}, {"inputRate", 44100.0}}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(AudioTapCapture, StereoInterleavedFramesAverageToMono) {
  std::vector<float> stereo(512 * 2);
  for (std::size_t i = 0; i < 512; ++i) {
    stereo[2 * i] = static_cast<float>(i);
    stereo[2 * i + 1] = 1.0f;
  }
  const auto mono = mixToMono(stereo.data(), stereo.size() * sizeof(float), 2);
  ASSERT_EQ(mono.size(), 512u);
  for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(mono[i], (static_cast<float>(i) + 1.0f) / 2.0f);
  // A trailing partial frame is left out; too little data for a frame gives nothing.
  EXPECT_EQ(mixToMono(stereo.data(), 3 * sizeof(float), 2).size(), 1u);
  EXPECT_TRUE(mixToMono(stereo.data(), 4, 2).empty());
  EXPECT_TRUE(mixToMono(nullptr, 64, 2).empty());
}

TEST(AudioTapCapture, FormatLimits) {
  EXPECT_TRUE(isSupportedFormat(8000, 1));
  EXPECT_TRUE(isSupportedFormat(384000, 64));
  EXPECT_FALSE(isSupportedFormat(7999, 2));
  EXPECT_FALSE(isSupportedFormat(384001, 2));
  EXPECT_FALSE(isSupportedFormat(48000, 0));
  EXPECT_FALSE(isSupportedFormat(48000, 65));
}

TEST(AudioTapCapture, FailureCarriesStageAndStatus) {
  const SystemTapFailure failure("create_tap", 6);
  EXPECT_EQ(failure.stage(), "create_tap");
  EXPECT_EQ(failure.status(), 6);
  EXPECT_STREQ(failure.what(), "create_tap failed (OSStatus 6)");
}

TEST(AudioTapCapture, MixerSumsStreamsOverTheStretchAllHaveDelivered) {
  StreamMixer mixer(100);
  mixer.addStream(1);
  mixer.addStream(2);
  mixer.append(1, {1, 1, 1, 1});
  EXPECT_TRUE(mixer.take().empty());  // stream 2 has not delivered yet
  mixer.append(2, {0.5f, 0.5f});
  EXPECT_EQ(mixer.take(), (std::vector<float>{1.5f, 1.5f}));
  mixer.append(2, {0.25f, 0.25f, 0.25f});
  EXPECT_EQ(mixer.take(), (std::vector<float>{1.25f, 1.25f}));
  EXPECT_TRUE(mixer.take().empty());
  EXPECT_EQ(mixer.drain(), (std::vector<float>{0.25f}));
}

TEST(AudioTapCapture, MixerDoesNotWaitForPausedRemovedOrLaggingStreams) {
  StreamMixer mixer(4);
  mixer.addStream(1);
  mixer.addStream(2);
  mixer.setPaused(2, true);
  mixer.append(1, {1, 2});
  EXPECT_EQ(mixer.take(), (std::vector<float>{1, 2}));

  mixer.setPaused(2, false);
  mixer.append(1, {1, 1, 1});
  EXPECT_TRUE(mixer.take().empty());
  mixer.append(1, {1});  // stream 2 now lags by the limit: it counts as silence
  EXPECT_EQ(mixer.take(), (std::vector<float>{1, 1, 1, 1}));

  mixer.append(2, {3, 3});
  mixer.removeStream(2);  // what it delivered is still mixed once, in step with the others
  EXPECT_TRUE(mixer.take().empty());
  mixer.append(1, {1, 1, 1});
  EXPECT_EQ(mixer.take(), (std::vector<float>{4, 4, 1}));
  mixer.append(2, {9});  // forgotten
  EXPECT_FALSE(mixer.contains(2));
  EXPECT_TRUE(mixer.take().empty());
}

TEST(AudioTapCapture, CapturesAllButThisProcessAndItsParentUnlessNarrowed) {
  auto owner = [](std::optional<std::int32_t> pid, std::optional<std::string> id, std::optional<std::string> binary) {
    StreamOwner result;
    result.pid = pid;
    result.applicationID = std::move(id);
    result.binary = std::move(binary);
    return result;
  };
  const std::vector<std::string> none;
  EXPECT_FALSE(SystemTap::shouldCapture(owner(10, {}, {}), none, 10, 20));
  EXPECT_FALSE(SystemTap::shouldCapture(owner(20, {}, {}), none, 10, 20));
  EXPECT_TRUE(SystemTap::shouldCapture(owner(30, {}, {}), none, 10, 20));
  EXPECT_TRUE(SystemTap::shouldCapture(owner({}, {}, {}), none, 10, 20));

  const std::vector<std::string> listed{"org.example.call", "zoom"};
  EXPECT_TRUE(SystemTap::shouldCapture(owner(30, "org.example.call", {}), listed, 10, 20));
  EXPECT_TRUE(SystemTap::shouldCapture(owner(30, {}, "zoom"), listed, 10, 20));
  EXPECT_FALSE(SystemTap::shouldCapture(owner(30, "org.example.other", "firefox"), listed, 10, 20));
  EXPECT_FALSE(SystemTap::shouldCapture(owner(30, {}, {}), listed, 10, 20));
}

TEST(AudioTapProcesses, StreamsGroupIntoProcessesWithFallbacks) {
  auto stream = [](std::uint32_t client, std::optional<std::int32_t> pid, bool corked,
                   std::optional<std::string> id = {}) {
    AudioStream result;
    result.corked = corked;
    result.owner.client = client;
    result.owner.pid = pid;
    result.owner.applicationID = std::move(id);
    return result;
  };
  const auto self = static_cast<std::int32_t>(::getpid());
  const auto processes = AudioProcess::fromStreams(
      {stream(1, self, false), stream(2, std::nullopt, false), stream(3, 999999999, true, "org.example.call")},
      {stream(1, self, false, "org.example.test"), stream(4, std::nullopt, false)});
  ASSERT_EQ(processes.size(), 4u);

  EXPECT_EQ(processes[0].pid, self);
  EXPECT_EQ(processes[0].name, AudioProcess::processName(self));
  EXPECT_FALSE(processes[0].name.empty());
  EXPECT_TRUE(processes[0].runningInput);
  EXPECT_TRUE(processes[0].runningOutput);
  EXPECT_EQ(processes[0].bundleID, "org.example.test");

  EXPECT_EQ(processes[1].pid, -1);
  EXPECT_EQ(processes[1].name, "");
  EXPECT_FALSE(processes[1].bundleID);

  EXPECT_FALSE(processes[2].runningInput);  // paused
  EXPECT_EQ(processes[2].bundleID, "org.example.call");

  EXPECT_EQ(processes[3].pid, -1);  // another client without a pid is another process
  EXPECT_FALSE(processes[3].runningInput);
  EXPECT_TRUE(processes[3].runningOutput);
}

TEST(AudioTapProcesses, ProcessNameOfUnknownOrInvalidPidsIsEmpty) {
  EXPECT_EQ(AudioProcess::processName(0), "");
  EXPECT_EQ(AudioProcess::processName(-1), "");
  EXPECT_EQ(AudioProcess::processName(999999999), "");
}

TEST(AudioTapProcesses, InvalidUTF8IsRepaired) {
  EXPECT_EQ(repairUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(repairUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(repairUTF8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(repairUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}
