/*
 * Follows log messages to their two destinations, standard error and the system log sink, and
 * checks which levels reach each and in what form. Most tests install a capturing sink, collect
 * standard error around the calls and inspect both afterwards. The rest cover level numbers, the
 * process-wide default subsystem, and a failing write, which needs a child process of its own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "Sonmark/Foundation/AppLogger.h"
#include "Support/TestEnvironment.h"

using sonmark::AppLogger;
using namespace sonmark::testing;

TEST(AppLoggerTests, WarningsAndWorseReachStandardErrorInTheLineFormat) {
  ScopedLogCapture capture;
  AppLogger logger("MLArrayCache");
  StderrCapture stderrCapture;
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  logger.warning("careful");
  logger.error("careful");
  logger.fault("broken");
  const std::string text = stderrCapture.finish();

  // The pattern accepts only the three upper levels and includes the newline, so each match is one
  // complete line.
  const std::regex line(
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[(WARN|ERROR|FAULT)\] \[Sonmark\.MLArrayCache\] (careful|broken)\n)");
  std::vector<std::string> words;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    words.push_back((*it)[1]);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"WARN", "ERROR", "FAULT"}));
  // Removing the well-formed lines must leave nothing, which also catches debug, info or notice
  // text and any badly formed line.
  EXPECT_EQ(std::regex_replace(text, line, ""), "") << text;

  // Every level reaches the system log, warning and error with the same type.
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[3].type, sonmark::LogSink::Type::error);
  EXPECT_EQ(entries[4].type, sonmark::LogSink::Type::error);
  EXPECT_EQ(entries[5].type, sonmark::LogSink::Type::fault);
  EXPECT_EQ(entries[0].subsystem, "com.kestrane");
}

TEST(AppLoggerTests, StandardErrorLineIgnoresDisabledSystemLog) {
  ScopedLogCapture capture;
  // Switches the sink off, yet the warning must still appear on standard error: the two outputs
  // are decided separately.
  capture.sink().enableAll = false;
  StderrCapture stderrCapture;
  AppLogger("Cat").warning("still written");
  AppLogger("Cat").info("never on stderr");
  const std::string text = stderrCapture.finish();
  EXPECT_NE(text.find("] [WARN] [Sonmark.Cat] still written\n"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
  EXPECT_TRUE(capture.sink().entries().empty());
}

TEST(AppLoggerTests, EmptyAndMultiLineMessagesAreWrittenUnchanged) {
  ScopedLogCapture capture;
  StderrCapture stderrCapture;
  AppLogger("Cat").error("");
  AppLogger("Cat").error("first\nsecond");
  const std::string text = stderrCapture.finish();
  // An empty message still produces its line, with the space after the category.
  EXPECT_NE(text.find("[ERROR] [Sonmark.Cat] \n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR] [Sonmark.Cat] first\nsecond\n"), std::string::npos) << text;
}

TEST(AppLoggerTests, LevelsFromRawValues) {
  for (int raw = 0; raw <= 5; ++raw) {
    ASSERT_TRUE(AppLogger::levelFromRawValue(raw).has_value());
    EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
  }
  // 0 to 5 are the valid values; both neighbours must give an empty optional, not a clamped level.
  EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
  EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
}

TEST(AppLoggerTests, DefaultSubsystemIsReadWhenTheLoggerIsMade) {
  AppLogger before("Cat");
  AppLogger::setDefaultSubsystem("org.example");
  AppLogger after("Cat");
  // The default is shared by the whole process, so it is put back before the checks; other tests
  // here expect this value.
  AppLogger::setDefaultSubsystem("com.kestrane");
  EXPECT_EQ(before.subsystem(), "com.kestrane");
  EXPECT_EQ(after.subsystem(), "org.example");
  EXPECT_EQ(AppLogger("x.y", "Cat").subsystem(), "x.y");
}

TEST(AppLoggerTests, FailedStandardErrorWriteIsReportedOnStandardOutput) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Closing standard error would affect every later test, so it happens in a child whose standard
  // output feeds the pipe.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(STDERR_FILENO);
    // The child gets its own sink, so the only text on the pipe is the report of the failed write.
    AppLogger::setSink(std::make_shared<CapturingLogSink>());
    // _exit skips the flush of stdio buffers, so the report must already have been written out
    // when this call returns.
    AppLogger("Cat").warning("lost");
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its write end, so read returns 0 once the child exits. With that end
  // still open the loop would never finish.
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(text, "Failed to write to stderr: Bad file descriptor\n");
}
