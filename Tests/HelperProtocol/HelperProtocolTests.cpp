/*
 * Drives the request reader, the strict number parsers and the reply writer with literal input and
 * compares whole results. Reader tests feed a string stream through readAll, which pulls lines
 * until none is left. Writer tests send to a real pipe and collect the bytes with drain, so the
 * write end has to be closed before drain can return.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HelperProtocol/LineReader.h"
#include "HelperProtocol/Numbers.h"
#include "HelperProtocol/ReplyWriter.h"

namespace sonmark::helper {
namespace {

using namespace std::string_literals;

std::vector<RequestLine> readAll(const std::string& input) {
  std::istringstream stream(input);
  std::vector<RequestLine> lines;
  while (auto line = readRequestLine(stream)) lines.push_back(std::move(*line));
  return lines;
}

TEST(RequestLineTest, TerminatorsAreRemovedAndEmptyLinesKept) {
  const auto lines = readAll("a\r\n\nb\rc\n{\"x\":1}\r");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].text, "b\rc");  // only a carriage return right before the terminator goes
  EXPECT_EQ(lines[3].text, "{\"x\":1}");
  for (const auto& line : lines) EXPECT_FALSE(line.malformed) << line.text;
  EXPECT_TRUE(readAll("").empty());
}

TEST(RequestLineTest, ANulByteAnywhereMakesTheLineMalformed) {
  // The s suffix keeps the embedded NUL bytes; a plain literal would turn into a string that ends
  // after the first closing brace, and only one line would be read.
  const auto lines = readAll("{\"a\":1}\0{\"b\":2}\n\0\n{\"c\":3}\n"s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].malformed);
  EXPECT_TRUE(lines[1].malformed);
  EXPECT_FALSE(lines[2].malformed);
  EXPECT_EQ(lines[2].text, "{\"c\":3}");
}

TEST(IntegralValueTest, WholeNumbersWithinSixtyFourBitsOnly) {
  // 9223372036854775808 is one above INT64_MAX and 9.3e18 lies above it too, so both must give
  // nothing rather than wrap. 1e2 counts as whole because its value is 100, however it is spelled.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {"7", 7},
      {"-3", -3},
      {"1.0", 1},
      {"1e2", 100},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"9.3e18", std::nullopt},
      {"1.5", std::nullopt},
      {"\"7\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(integralValue(nlohmann::json::parse(text)), expected) << text;
    EXPECT_EQ(integralValue(nlohmann::ordered_json::parse(text)), expected) << text;
  }
}

TEST(ParseTest, IntegersAndNumbersMustTakeTheWholeText) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> integers{
      {"15", 15}, {"-2", -2}, {"0", 0}, {"", std::nullopt}, {" 15", std::nullopt}, {"15 ", std::nullopt},
      {"+15", std::nullopt}, {"15.0", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& [text, expected] : integers) EXPECT_EQ(parseInteger(text), expected) << text;

  // Hexadecimal text is accepted here: 0x1f40 is 4096 + 3840 + 64 = 8000.
  const std::vector<std::pair<std::string, std::optional<double>>> numbers{
      {"44100.5", 44100.5}, {"-3", -3.0}, {"0x1f40", 8000.0}, {"1e3", 1000.0},
      {"", std::nullopt},   {" 1", std::nullopt}, {"1 ", std::nullopt}, {"abc", std::nullopt}};
  for (const auto& [text, expected] : numbers) EXPECT_EQ(parseNumber(text), expected) << text;
}

// Stops at end of file or at a failed read, so a non-blocking descriptor on an empty pipe would
// end it early.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(ReplyWriterTest, WritesWholeRepliesAndReportsAClosedReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(writeJsonLine(fds[1], compactJson(nlohmann::json{{"ok", true}, {"text", "caf\xC3\xA9 \xFF"}})));
  EXPECT_TRUE(writeAll(fds[1], compactJson(nlohmann::ordered_json{{"b", 1}, {"a", "x"}}) + "\n"));
  ::close(fds[1]);
  // The byte FF is not UTF-8 and arrives as U+FFFD, while the valid C3 A9 passes unchanged. The
  // ordered object keeps b before a, which a plain json object would sort.
  EXPECT_EQ(drain(fds[0]), "{\"ok\":true,\"text\":\"caf\xC3\xA9 \xEF\xBF\xBD\"}\n{\"b\":1,\"a\":\"x\"}\n");
  ::close(fds[0]);

  // A reader that has gone is a failed write, not a signal that ends the program.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(writeJsonLine(fds[1], "{}"));
  ::close(fds[1]);
  std::signal(SIGPIPE, previous);
}

TEST(ReplyWriterTest, AFullNonBlockingPipeIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string reply(1 << 20, 'r');  // far more than a pipe holds
  std::string received;
  // Clearing the flags makes only the read end block; the write end stays non-blocking, so
  // writeAll can still meet a full pipe.
  std::thread reader([&] {
    ::fcntl(fds[0], F_SETFL, 0);
    received = drain(fds[0]);
  });
  EXPECT_TRUE(writeAll(fds[1], reply));
  ::close(fds[1]);
  // The join comes after the write end is closed, since drain returns only at end of file.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, reply);
}

}  // namespace
}  // namespace sonmark::helper
