#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/Json.h"
#include "Sonmark/Platform/UUID.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using sonmark::testing::ScopedEnv;

TEST(FoldersTests, FollowTheEnvironmentWithDefaults) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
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
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(UUID::parse(text), id);
  EXPECT_EQ(UUID::parse(lower), id);
  EXPECT_EQ(std::hash<UUID>{}(*UUID::parse(lower)), std::hash<UUID>{}(id));
  EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");

  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                          "E621E1F8+C36C-495A-93FC-0C247A3E6E5F"}) {
    EXPECT_FALSE(UUID::parse(bad).has_value()) << bad;
  }
}

TEST(JsonTests, FloatsAreWrittenInShortestForm) {
  nlohmann::json object;
  object["a"] = json::floatValue(0.9f);
  object["b"] = json::floatValue(1.0f);
  object["c"] = json::floatValue(-0.25f);
  object["d"] = json::floatValue(1e-7f);
  object["e"] = json::floatValue(std::numeric_limits<float>::infinity());
  EXPECT_EQ(object.dump(), R"({"a":0.9,"b":1.0,"c":-0.25,"d":1e-07,"e":null})");
}
