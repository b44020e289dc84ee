/*
 * Sends messages of each level through SystemLogger and reads them back from a capturing sink,
 * which also decides whether debug messages are written. Standard error is captured at the same
 * time to show that it stays empty.
 */
#include <gtest/gtest.h>

#include "Sonmark/Foundation/SystemLogger.h"
#include "Support/TestEnvironment.h"

using sonmark::LogSink;
using sonmark::SystemLogger;
using namespace sonmark::testing;

TEST(SystemLoggerTests, EveryLevelReachesTheSinkAndNothingReachesStandardError) {
  ScopedLogCapture capture;
  StderrCapture stderrCapture;
  const SystemLogger logger("CohereTranscribeAsrModels");
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  logger.error("e");
  logger.fault("f");
  EXPECT_EQ(stderrCapture.finish(), "");

  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 5u);
  // The types are listed in the order of the calls above, and a notice arrives as the default
  // type.
  const LogSink::Type types[] = {LogSink::Type::debug, LogSink::Type::info, LogSink::Type::defaultType,
                                 LogSink::Type::error, LogSink::Type::fault};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].subsystem, "Sonmark");
    EXPECT_EQ(entries[i].category, "CohereTranscribeAsrModels");
    EXPECT_EQ(entries[i].type, types[i]);
  }
  EXPECT_EQ(entries[3].message, "e");
}

TEST(SystemLoggerTests, DisabledTypesAreNotWritten) {
  ScopedLogCapture capture;
  // Switching off debug leaves info untouched, so one of the two messages arrives.
  capture.sink().enableDebug = false;
  SystemLogger("Cat").debug("hidden");
  SystemLogger("Cat").info("shown");
  EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{"shown"});
}
