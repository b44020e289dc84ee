#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <numbers>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "PulseDaemon.h"
#include "Support/TestEnvironment.h"

using namespace sonmark::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string helperPath() { return (binaryDir() / "audio-tap-helper").string(); }

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> result;
  for (const auto& line : lines(text)) result.push_back(json::parse(line));
  return result;
}

std::optional<json> lineOfType(const std::string& text, const std::string& type) {
  for (const auto& line : lines(text)) {
    const auto value = json::parse(line, nullptr, false);
    if (value.is_object() && value.value("type", "") == type) return value;
  }
  return std::nullopt;
}

// The amplitude of one frequency in a signal.
double amplitudeAt(const std::vector<float>& samples, double frequency, double rate) {
  std::complex<double> sum = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    sum += static_cast<double>(samples[i]) *
           std::polar(1.0, -2 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
  }
  return 2 * std::abs(sum) / static_cast<double>(samples.size());
}

std::vector<float> tone(double frequency, double seconds, float amplitude = 0.5f) {
  std::vector<float> samples(static_cast<std::size_t>(48000 * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 48000));
  }
  return samples;
}

// A tone played by a process of its own: pacat, asking for a short latency so the null sink
// renders in small steps rather than seconds ahead.
std::unique_ptr<ChildProcess> playInAnotherProcess(const PulseDaemon& daemon, double frequency) {
  const auto file = daemon.folder() / ("tone-" + std::to_string(static_cast<int>(frequency)) + ".raw");
  const auto samples = tone(frequency, 20);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=1", "--device=test_sink", "--latency-msec=20", file.string()},
      daemon.clientEnvironment(), ChildProcess::Output::discarded);
}

// A tone played by this very process, the helper's parent.
class ToneFromThisProcess {
 public:
  ToneFromThisProcess(const std::string& server, double frequency) {
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = attributes.prebuf = attributes.minreq = attributes.fragsize = static_cast<std::uint32_t>(-1);
    attributes.tlength = 960 * sizeof(float);
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "tap test", PA_STREAM_PLAYBACK, "test_sink", "parent tone", &sampleSpec, nullptr,
                            &attributes, &error);
    if (stream_ == nullptr) throw std::runtime_error(std::string("pa_simple_new: ") + pa_strerror(error));
    thread_ = std::thread([this, samples = tone(frequency, 1)] {
      std::size_t offset = 0;
      while (!stop_) {
        if (pa_simple_write(stream_, samples.data() + offset, 480 * sizeof(float), nullptr) < 0) break;
        offset = (offset + 480) % samples.size();
      }
    });
  }
  ~ToneFromThisProcess() {
    stop_ = true;
    thread_.join();
    pa_simple_free(stream_);
  }

 private:
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AudioTapHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_ = std::make_unique<PulseDaemon>(); }

  std::unique_ptr<ChildProcess> startHelper(std::vector<std::string> arguments,
                                            ChildProcess::Output output = ChildProcess::Output::captured) {
    arguments.insert(arguments.begin(), helperPath());
    return std::make_unique<ChildProcess>(arguments, daemon_->clientEnvironment(), output);
  }

  static json waitForStarted(ChildProcess& helper) {
    const bool started = helper.waitForStderr(
        [](const std::string& text) { return lineOfType(text, "started") || lineOfType(text, "error"); }, 15s);
    EXPECT_TRUE(started) << helper.standardError();
    const auto line = lineOfType(helper.standardError(), "started");
    EXPECT_TRUE(line) << helper.standardError();
    return line.value_or(json::object());
  }

  // The last `seconds` of 16 kHz output once every one of `frequencies` is heard in it at close
  // to full strength. A player on a loaded machine may take a while to reach the mix and may
  // stutter once there; each stutter splices the tone out of phase, so a stretch is judged only
  // once it holds the tone whole.
  static std::vector<float> capturedOnceHeard(ChildProcess& helper, std::vector<double> frequencies, double seconds) {
    const auto count = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> window;
    EXPECT_TRUE(helper.waitForStdout(
        [&](const std::string& out) {
          const std::size_t whole = out.size() / sizeof(float);
          if (whole < count) return false;
          std::vector<float> samples(count);
          std::memcpy(samples.data(), out.data() + (whole - count) * sizeof(float), count * sizeof(float));
          for (const double frequency : frequencies) {
            if (amplitudeAt(samples, frequency, 16000) < 0.4) return false;
          }
          window = std::move(samples);
          return true;
        },
        20s))
        << "the tones never reached the output whole\n" << helper.standardError();
    return window;
  }

  static void expectCleanExitOnStdinClose(ChildProcess& helper) {
    helper.closeStdin();
    const auto status = helper.waitForExit(10s);
    ASSERT_TRUE(status) << "still running after its input closed";
    EXPECT_EQ(*status, 0) << helper.standardError();
  }

  ScopedTestEnvironment environment_;
  std::unique_ptr<PulseDaemon> daemon_;
};

}  // namespace

TEST_F(AudioTapHelperTest, TapWritesAnotherProcessToneAtTheRequestedRate) {
  auto helper = startHelper({"tap", "--rate", "16000"});
  const auto started = waitForStarted(*helper);
  EXPECT_EQ(started.value("inputRate", 0.0), 48000.0);
  EXPECT_EQ(started.value("outputRate", 0.0), 16000.0);
  EXPECT_EQ(started.value("narrowed", true), false);

  auto player = playInAnotherProcess(*daemon_, 440);
  const auto samples = capturedOnceHeard(*helper, {440}, 0.5);
  ASSERT_FALSE(samples.empty());
  // 440 Hz read at 16 kHz only when the output really is at 16 kHz.
  EXPECT_NEAR(amplitudeAt(samples, 440, 16000), 0.5, 0.15);
  for (const double other : {220.0, 1000.0, 1320.0, 3000.0}) {
    EXPECT_LT(amplitudeAt(samples, other, 16000), 0.05) << other;
  }
  expectCleanExitOnStdinClose(*helper);
}

TEST_F(AudioTapHelperTest, TapMixesTheStreamsOfSeveralApplications) {
  auto first = playInAnotherProcess(*daemon_, 440);
  auto helper = startHelper({"tap", "--rate", "16000"});
  waitForStarted(*helper);
  auto second = playInAnotherProcess(*daemon_, 1000);
  // Wait until the later stream is in the mix, then judge a stretch of both.
  const auto samples = capturedOnceHeard(*helper, {440, 1000}, 0.5);
  EXPECT_NEAR(amplitudeAt(samples, 440, 16000), 0.5, 0.15);
  EXPECT_NEAR(amplitudeAt(samples, 1000, 16000), 0.5, 0.15);
  expectCleanExitOnStdinClose(*helper);
}

TEST_F(AudioTapHelperTest, TapLeavesOutItsParentsPlayback) {
  ToneFromThisProcess parentTone(daemon_->server(), 440);
  auto helper = startHelper({"tap", "--rate", "16000"});
  waitForStarted(*helper);
  auto player = playInAnotherProcess(*daemon_, 1000);
  const auto samples = capturedOnceHeard(*helper, {1000}, 0.5);
  EXPECT_NEAR(amplitudeAt(samples, 1000, 16000), 0.5, 0.15);
  EXPECT_LT(amplitudeAt(samples, 440, 16000), 0.02);
  expectCleanExitOnStdinClose(*helper);
}

TEST_F(AudioTapHelperTest, TapNarrowedToABinaryHearsOnlyThatApplication) {
  ToneFromThisProcess parentTone(daemon_->server(), 440);
  auto player = playInAnotherProcess(*daemon_, 1000);
  auto helper = startHelper({"tap", "--bundle-ids", "org.example.none,pacat"});
  EXPECT_EQ(waitForStarted(*helper).value("narrowed", false), true);
  const auto samples = capturedOnceHeard(*helper, {1000}, 0.5);
  EXPECT_NEAR(amplitudeAt(samples, 1000, 16000), 0.5, 0.15);
  EXPECT_LT(amplitudeAt(samples, 440, 16000), 0.02);
}

TEST_F(AudioTapHelperTest, TapEndsWithStatusZeroOnTerminationSignals) {
  for (const int signal : {SIGTERM, SIGINT}) {
    auto helper = startHelper({"tap"});
    waitForStarted(*helper);
    helper->signal(signal);
    const auto status = helper->waitForExit(10s);
    ASSERT_TRUE(status) << signal;
    EXPECT_EQ(*status, 0) << signal;
  }
}

TEST_F(AudioTapHelperTest, TapEndsWithStatusZeroWhenItsOutputIsClosed) {
  auto helper = startHelper({"tap"}, ChildProcess::Output::closed);
  waitForStarted(*helper);
  auto player = playInAnotherProcess(*daemon_, 440);
  const auto status = helper->waitForExit(15s);
  ASSERT_TRUE(status) << "still running with nobody reading its output";
  EXPECT_EQ(*status, 0) << helper->standardError();
}

TEST_F(AudioTapHelperTest, TapOptionsFallBackToTheirDefaults) {
  struct Case {
    std::vector<std::string> options;
    double outputRate;
    bool narrowed;
  };
  const std::vector<Case> cases{
      {{"--rate", "48000"}, 48000, false},     {{"--rate", "abc"}, 16000, false},
      {{"--rate", "0"}, 16000, false},         {{"--rate", "-16000"}, 16000, false},
      {{"--rate", "inf"}, 16000, false},       {{"--rate", "nan"}, 16000, false},
      {{"--rate", "1e9"}, 16000, false},       {{"--rate"}, 16000, false},
      {{"--bundle-ids", ",,,"}, 16000, false}, {{"--bundle-ids", "a,b", "--rate", "8000"}, 8000, true},
  };
  for (const auto& testCase : cases) {
    std::vector<std::string> arguments{"tap"};
    arguments.insert(arguments.end(), testCase.options.begin(), testCase.options.end());
    auto helper = startHelper(arguments);
    const auto started = waitForStarted(*helper);
    EXPECT_EQ(started.value("outputRate", 0.0), testCase.outputRate) << testCase.options.back();
    EXPECT_EQ(started.value("narrowed", !testCase.narrowed), testCase.narrowed) << testCase.options.back();
    expectCleanExitOnStdinClose(*helper);
  }
}

TEST_F(AudioTapHelperTest, TapReportsADefaultSinkRateChange) {
  auto helper = startHelper({"tap"});
  EXPECT_EQ(waitForStarted(*helper).value("inputRate", 0.0), 48000.0);
  ASSERT_TRUE(daemon_->pactl({"load-module", "module-null-sink", "sink_name=other_sink", "rate=44100"}));
  ASSERT_TRUE(daemon_->pactl({"set-default-sink", "other_sink"}));
  ASSERT_TRUE(helper->waitForStderr([](const std::string& text) { return lineOfType(text, "rate").has_value(); }, 10s))
      << helper->standardError();
  const auto rate = lineOfType(helper->standardError(), "rate");
  EXPECT_EQ(*rate, (json{{"type", "rate"}, {"inputRate", 44100.0}}));
  expectCleanExitOnStdinClose(*helper);
}

TEST_F(AudioTapHelperTest, CallsListsARunningRecorderUntilItEnds) {
  auto recorder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/parec", "--device=test_source", "--latency-msec=50"},
      daemon_->clientEnvironment(), ChildProcess::Output::discarded);
  const int pid = recorder->pid();
  auto helper = startHelper({"calls", "--interval", "0.25"});

  auto lastList = [](const std::string& out) {
    const auto all = lines(out);
    return all.empty() ? json() : json::parse(all.back());
  };
  auto lists = [pid](const json& report) {
    if (!report.is_object()) return false;
    for (const auto& process : report["processes"]) {
      if (process["pid"] == pid) return true;
    }
    return false;
  };
  ASSERT_TRUE(helper->waitForStdout([&](const std::string& out) { return lists(lastList(out)); }, 15s))
      << helper->standardOutput();
  const auto report = lastList(helper->standardOutput());
  EXPECT_EQ(report["type"], "processes");
  for (const auto& process : report["processes"]) {
    if (process["pid"] != pid) continue;
    EXPECT_EQ(process, (json{{"pid", pid}, {"bundleId", ""}, {"name", "pacat"}}));
  }

  recorder->signal(SIGTERM);
  ASSERT_TRUE(recorder->waitForExit(10s));
  const auto seen = lines(helper->standardOutput()).size();
  ASSERT_TRUE(helper->waitForStdout(
      [&](const std::string& out) { return lines(out).size() > seen && !lists(lastList(out)); }, 15s))
      << helper->standardOutput();
  expectCleanExitOnStdinClose(*helper);
}

TEST(AudioTapHelper, CallsWithoutAServerListsNothingAndKeepsGoing) {
  ScopedTestEnvironment environment;
  ChildProcess helper({helperPath(), "calls", "--interval", "0.1"},
                      {{"PULSE_SERVER", "unix:" + (environment.root() / "missing.sock").string()}});
  ASSERT_TRUE(helper.waitForStdout([](const std::string& out) { return lines(out).size() >= 2; }, 10s));
  for (const auto& report : jsonLines(helper.standardOutput())) {
    EXPECT_EQ(report, (json{{"type", "processes"}, {"processes", json::array()}}));
  }
  helper.closeStdin();
  EXPECT_EQ(helper.waitForExit(10s), 0);
}

TEST(AudioTapHelper, TapWithoutAServerReportsTheStageAndFails) {
  ScopedTestEnvironment environment;
  const auto result = runProcess({helperPath(), "tap", "--rate", "16000"}, {},
                                 {{"PULSE_SERVER", "unix:" + (environment.root() / "missing.sock").string()}});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.standardOutput.empty());
  // Connection refused, in PulseAudio's numbering.
  EXPECT_EQ(jsonLines(result.standardError), (std::vector<json>{{{"type", "error"}, {"stage", "create_tap"}, {"status", 6}}}));
}

TEST(AudioTapHelper, ProbeReportsTheSystemAndExits) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {helperPath()}, {helperPath(), "probe"}, {helperPath(), "probe", "--rate", "8000"}}) {
    const auto result = runProcess(arguments);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.standardError.empty());
    const auto reports = jsonLines(result.standardOutput);
    ASSERT_EQ(reports.size(), 1u) << result.standardOutput;
    EXPECT_EQ(reports[0]["type"], "probe");
    EXPECT_EQ(reports[0]["tapSupported"], true);
    EXPECT_EQ(reports[0]["narrowSupported"], true);
    EXPECT_TRUE(std::regex_match(reports[0]["macos"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  }
}

TEST(AudioTapHelper, UnknownCommandPrintsUsageAndExits64) {
  for (const std::string word : {"PROBE", "--rate", "record", ""}) {
    const auto result = runProcess({helperPath(), word, "8000"});
    EXPECT_EQ(result.exitStatus, 64) << word;
    EXPECT_TRUE(result.standardOutput.empty());
    EXPECT_EQ(jsonLines(result.standardError),
              (std::vector<json>{{{"type", "error"},
                                  {"stage", "usage"},
                                  {"status", 0},
                                  {"message", "usage: audio-tap-helper probe | tap --rate N [--bundle-ids a,b] | "
                                              "calls [--interval s]"}}}))
        << word;
  }
}
