/*
 * Checks the host description that SystemInfo logs once per process, the text parsers behind its
 * parts, and the memory figures of the running process. The parsers take text as arguments, so
 * they are tested with fixed samples, while the summary and memory tests read the real Linux host.
 * Two tests compete for the single log line and share a flag that makes the later one skip.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "Sonmark/Foundation/SystemInfo.h"
#include "Support/TestEnvironment.h"

using sonmark::AppLogger;
using sonmark::SystemInfo;
using namespace sonmark::testing;

namespace {
// The host line is written once per process; ctest runs each test in its own process, but a
// direct run of the whole executable reaches the second of these tests after the first.
bool hostLineWritten = false;
}  // namespace

TEST(SystemInfoTests, OnlyTheFirstLoggerWritesTheHostLine) {
  // The exchange reads the flag and sets it in one step, so whichever of the two tests runs first
  // claims the line.
  if (std::exchange(hostLineWritten, true)) GTEST_SKIP() << "host line already written";
  // The capture must exist before the first call, because a line written elsewhere would not be
  // written again.
  ScopedLogCapture capture;
  SystemInfo::logOnce(AppLogger("FirstLoader"));
  SystemInfo::logOnce(AppLogger("SecondLoader"));
  std::vector<CapturingLogSink::Entry> hostLines;
  for (const auto& entry : capture.sink().entries()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (entry.message.rfind("Host environment: ", 0) == 0) hostLines.push_back(entry);
  }
  ASSERT_EQ(hostLines.size(), 1u);
  EXPECT_EQ(hostLines[0].category, "FirstLoader");
  EXPECT_EQ(hostLines[0].type, sonmark::LogSink::Type::info);
  EXPECT_EQ(hostLines[0].message, "Host environment: " + SystemInfo::summary());
}

TEST(SystemInfoTests, SummaryHasThePiecesInOrder) {
  const std::string line = SystemInfo::summary();
  std::size_t at = 0;
  for (const char* piece : {", arch=", ", chip=", ", cores=", ", mem=", ", rosetta="}) {
    const auto found = line.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " in " << line;
    // The next search starts where this piece was found, so a piece that appears earlier in the
    // line fails the test.
    at = found;
  }
  EXPECT_TRUE(line.ends_with(", rosetta=false")) << line;
#if defined(__x86_64__)
  EXPECT_NE(line.find(", arch=x86_64, "), std::string::npos) << line;
  EXPECT_FALSE(SystemInfo::isAppleSilicon());
#endif
  EXPECT_FALSE(SystemInfo::isIntelMac());

  std::ifstream osRelease("/etc/os-release");
  if (osRelease) {
    std::stringstream text;
    text << osRelease.rdbuf();
    // The start of the line is compared only when the host's text has a pretty name; a missing
    // file or entry leaves it unchecked.
    if (const auto name = SystemInfo::osPrettyName(text.str())) {
      EXPECT_TRUE(line.starts_with(*name + ", arch=")) << line;
    }
  }
}

TEST(SystemInfoTests, ChipFallsBackToTheDeviceModelThenUnknown) {
  // The processor name wins over the device model when both are present.
  EXPECT_EQ(SystemInfo::chipName("AMD EPYC 7B13", "Board"), "AMD EPYC 7B13");
  EXPECT_EQ(SystemInfo::chipName(std::nullopt, "Raspberry Pi 5 Model B Rev 1.0"),
            "Raspberry Pi 5 Model B Rev 1.0");
  EXPECT_EQ(SystemInfo::chipName(std::nullopt, std::nullopt), "UnknownChip");
}

TEST(SystemInfoTests, ParsesProcAndOsReleaseTexts) {
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
      "processor\t: 1\nmodel name\t: other\n";
  // The name comes from the first matching line, so the second processor's entry is ignored.
  EXPECT_EQ(SystemInfo::cpuModelName(cpuinfo), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(SystemInfo::cpuModelName("processor : 0\nBogoMIPS : 50.00\n"), std::nullopt);

  // Surrounding quotes are removed, and an unquoted value is accepted as it stands.
  EXPECT_EQ(SystemInfo::osPrettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(SystemInfo::osPrettyName("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(SystemInfo::osPrettyName("NAME=x\n"), std::nullopt);

  // Figures in kB are multiplied by 1024, so 2048 kB gives 2097152 bytes. A name must match in
  // full: "Mem" begins all three fields and finds none.
  const std::string meminfo = "MemTotal:       16314908 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\n";
  EXPECT_EQ(SystemInfo::kibibyteField(meminfo, "MemAvailable"), 2048u * 1024u);
  EXPECT_EQ(SystemInfo::kibibyteField(meminfo, "MemFree"), 100u * 1024u);
  // A missing or unreadable figure is none, never 0.
  EXPECT_EQ(SystemInfo::kibibyteField(meminfo, "Mem"), std::nullopt);
  EXPECT_EQ(SystemInfo::kibibyteField("MemAvailable: lots\n", "MemAvailable"), std::nullopt);
}

TEST(SystemInfoTests, FormatsByteCountsInBinaryUnits) {
  // KB is rounded to a whole number, so 1536 / 1024 = 1.5 reads 2 KB, while 1.5 MB keeps its
  // decimal. GB has up to two decimals without trailing zeros: 16000000000 bytes are 14.901 GB and
  // read 14.9 GB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {512, "512 bytes"},
      {1536, "2 KB"},
      {1572864, "1.5 MB"},
      {17179869184ull, "16 GB"},
      {16642998272ull, "15.5 GB"},
      {16000000000ull, "14.9 GB"},
      {16106127360ull + 10737418ull, "15.01 GB"},
      {1099511627776ull, "1 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SystemInfo::formatByteCount(bytes), text) << bytes;
}

TEST(SystemInfoTests, MemoryFiguresAreReadFromProc) {
  const auto available = SystemInfo::availableMemoryBytes();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
  // The current size is read before the peak. The peak never falls, so it stays at least as large
  // even if memory grows between the calls; the other order could fail.
  const auto resident = SystemInfo::currentResidentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(resident && peak);
  EXPECT_GT(*resident, 0u);
  EXPECT_GE(*peak, *resident);
}

TEST(SystemInfoTests, ConcurrentFirstCallsLogOnce) {
  if (std::exchange(hostLineWritten, true)) GTEST_SKIP() << "host line already written";
  ScopedLogCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([i] { SystemInfo::logOnce(AppLogger("Loader" + std::to_string(i))); });
  }
  // Joining first makes sure every call has finished before lines are counted. Any thread may win,
  // so the category is not checked.
  for (auto& thread : threads) thread.join();
  int lines = 0;
  for (const auto& message : capture.sink().messages()) {
    if (message.rfind("Host environment: ", 0) == 0) ++lines;
  }
  EXPECT_EQ(lines, 1);
}
