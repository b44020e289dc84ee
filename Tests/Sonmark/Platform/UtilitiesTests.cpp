/*
 * Checks the platform helpers for folders, UUIDs, JSON values and SHA-256 against fixed expected
 * results. The tests do not depend on one another. The folder test changes environment variables
 * through ScopedEnv objects, so which expectations hold depends on which of those objects are in
 * scope. The two number writers are tested apart because they treat infinity differently:
 * floatValue ends up as null in the dump, while decimalText gives the text "inf".
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <limits>
#include <regex>

#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/Json.h"
#include "Sonmark/Platform/Sha256.h"
#include "Sonmark/Platform/UUID.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using sonmark::testing::ScopedEnv;

TEST(FoldersTests, FollowTheEnvironmentWithDefaults) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    // A relative path is passed over, so the cache folder falls back to .cache under HOME, just as
    // an unset XDG_DATA_HOME falls back to .local/share.
    ScopedEnv cache("XDG_CACHE_HOME", "relative/ignored");
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(Folders::applicationSupport(), "/home/someone/.local/share");
    EXPECT_EQ(Folders::caches(), "/home/someone/.cache");
    EXPECT_EQ(Folders::temporary(), "/tmp");
  }
  ScopedEnv data("XDG_DATA_HOME", "/data");
  ScopedEnv cache("XDG_CACHE_HOME", "/cache");
  ScopedEnv tmp("TMPDIR", "/scratch");
  EXPECT_EQ(Folders::applicationSupport(), "/data");
  EXPECT_EQ(Folders::caches(), "/cache");
  EXPECT_EQ(Folders::temporary(), "/scratch");
  EXPECT_EQ(Folders::home(), "/home/someone");
}

TEST(UUIDTests, UpperCaseVersionFourText) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const auto first = makeUUIDString();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, makeUUIDString());
}

TEST(UUIDTests, ValuesParseEitherCaseAndHash) {
  const UUID id = UUID::random();
  EXPECT_NE(id, UUID::random());
  EXPECT_NE(id, UUID());
  const std::string text = id.uuidString();
  std::string lower = text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(UUID::parse(text), id);
  EXPECT_EQ(UUID::parse(lower), id);
  // Equal UUIDs must hash alike whatever case they were parsed from, or lookups in unordered
  // containers would miss them.
  EXPECT_EQ(std::hash<UUID>{}(*UUID::parse(lower)), std::hash<UUID>{}(id));
  EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");

  // In order: empty text, no hyphens, one digit short, one digit too many, a letter that is not
  // hexadecimal, and a plus sign where a hyphen belongs.
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                          "E621E1F8+C36C-495A-93FC-0C247A3E6E5F"}) {
    EXPECT_FALSE(UUID::parse(bad).has_value()) << bad;
  }
}

TEST(JsonTests, FloatsAreWrittenInShortestForm) {
  // Widening 0.9f to double and dumping that would give 0.8999999761581421, so the value has to be
  // shortened as a float first. JSON has no infinity, hence the null. The default object type
  // sorts its keys, which fixes the order of the dump.
  nlohmann::json object;
  object["a"] = json::floatValue(0.9f);
  object["b"] = json::floatValue(1.0f);
  object["c"] = json::floatValue(-0.25f);
  object["d"] = json::floatValue(1e-7f);
  object["e"] = json::floatValue(std::numeric_limits<float>::infinity());
  EXPECT_EQ(object.dump(), R"({"a":0.9,"b":1.0,"c":-0.25,"d":1e-07,"e":null})");
}

TEST(JsonTests, DatesInBothStrategies) {
  using namespace std::chrono;
  // 978307200 is the Unix time of 2001-01-01T00:00:00Z, the reference date. One day and 3661 s
  // later is 2001-01-02T01:01:01Z, and 86400 + 3661 gives the 90061 expected below.
  const system_clock::time_point date = system_clock::time_point(seconds(978307200 + 86400 + 3661));
  EXPECT_EQ(json::dateValue(date, json::DateStrategy::secondsSinceReferenceDate), 90061.0);
  EXPECT_EQ(json::dateValue(date, json::DateStrategy::iso8601), "2001-01-02T01:01:01Z");
  EXPECT_EQ(json::dateFrom(90061.5, json::DateStrategy::secondsSinceReferenceDate), date + milliseconds(500));
  EXPECT_EQ(json::dateFrom(-978307200, json::DateStrategy::secondsSinceReferenceDate), system_clock::time_point{});

  // One instant in four spellings: 03:01:01 at +02:00 is 01:01:01 UTC, and 23:31:01 on the day
  // before at -0130 reaches the same time after adding 1 h 30 min.
  const std::vector<std::string> same = {"2001-01-02T01:01:01Z", "2001-01-02t01:01:01z", "2001-01-02T03:01:01+02:00",
                                         "2001-01-01T23:31:01-0130"};
  for (const auto& text : same) EXPECT_EQ(json::dateFrom(text, json::DateStrategy::iso8601), date) << text;
  EXPECT_EQ(json::dateFrom("2001-01-02T01:01:01.25Z", json::DateStrategy::iso8601), date + milliseconds(250));

  for (const nlohmann::json& bad : {nlohmann::json("2001-01-02"), nlohmann::json("2001-01-02T01:01:01"),
                                    nlohmann::json("2001-13-02T01:01:01Z"), nlohmann::json("2001-01-02T01:01:01Zx"),
                                    nlohmann::json("2001-01-02T01:01:01.Z"), nlohmann::json(5), nlohmann::json(true)}) {
    EXPECT_THROW(json::dateFrom(bad, json::DateStrategy::iso8601), nlohmann::json::exception) << bad.dump();
  }
  EXPECT_THROW(json::dateFrom("2001-01-02T01:01:01Z", json::DateStrategy::secondsSinceReferenceDate),
               nlohmann::json::exception);
  // A finite number far outside what a time_point can hold has to raise an error instead of
  // overflowing in the conversion.
  EXPECT_THROW(json::dateFrom(1e300, json::DateStrategy::secondsSinceReferenceDate), nlohmann::json::exception);
}

TEST(JsonTests, MessageNumbersKeepAPointAndSwitchToExponentsAtTheEnds) {
  // Plain notation holds from 0.0001 up to 2^53 = 9007199254740992; 0.00001 and 1e16 already take
  // an exponent. Whole numbers keep ".0".
  const std::vector<std::pair<double, std::string>> doubles = {
      {10.0, "10.0"},       {0.0001, "0.0001"},           {0.00001, "1e-05"},
      {0.6, "0.6"},         {1.4142135623730951, "1.4142135623730951"},
      {-2.5, "-2.5"},       {0.0, "0.0"},                 {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {123.456, "123.456"}, {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [value, text] : doubles) EXPECT_EQ(json::decimalText(value), text) << text;

  EXPECT_EQ(json::decimalText(0.5f), "0.5");
  // The float must be shortened at its own precision: as a double the same value would print as
  // 0.10000000149011612. The plain range is narrower too, with 2^24 = 16777216 still written out
  // and 1e8 not.
  EXPECT_EQ(json::decimalText(0.1f), "0.1");
  EXPECT_EQ(json::decimalText(16777216.0f), "16777216.0");
  EXPECT_EQ(json::decimalText(1e8f), "1e+08");
  EXPECT_EQ(json::decimalText(std::numeric_limits<float>::infinity()), "inf");
}

TEST(Sha256Tests, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(Sha256::hex(Sha256::digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256::hex(Sha256::digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  // The second argument limits the text to the first 8 bytes, so 16 hexadecimal digits. The empty
  // update in the middle must not disturb the digest of "abc".
  EXPECT_EQ(Sha256::hex(pieces.finish(), 8), "ba7816bf8f01cfea");
}
