// Entry point of every test executable. ctest starts each executable a few times, once per shard,
// with SONMARK_TEST_SHARD="<index>/<count>": a process start (libtorch loads slowly) is then paid
// per shard rather than per test. The shard becomes a plain test filter and the variable is
// cleared, so a process a test starts (often this same executable) runs exactly what it asks for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Shard {
  int index = 0;
  int count = 1;
};

bool parseShard(const std::string& text, Shard& shard) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  try {
    shard.index = std::stoi(text.substr(0, slash));
    shard.count = std::stoi(text.substr(slash + 1));
  } catch (const std::exception&) {
    return false;
  }
  return shard.count > 0 && shard.index >= 0 && shard.index < shard.count;
}

// Round-robin over the tests in registration order, so a folder's slow tests, usually written
// next to each other, land in different shards.
std::string shardFilter(const Shard& shard) {
  std::string filter;
  const auto& unit = *testing::UnitTest::GetInstance();
  int position = 0;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t, ++position) {
      if (position % shard.count != shard.index) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(suite.name()) + "." + suite.GetTestInfo(t)->name();
    }
  }
  // A pattern no test name can match: an empty shard runs nothing and passes.
  return filter.empty() ? std::string("-*") : filter;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (const char* variable = std::getenv("SONMARK_TEST_SHARD")) {
    const std::string text = variable;
    unsetenv("SONMARK_TEST_SHARD");
    Shard shard;
    if (!parseShard(text, shard)) {
      std::fprintf(stderr, "SONMARK_TEST_SHARD must read <index>/<count> with index < count, got \"%s\"\n",
                   text.c_str());
      return 2;
    }
    GTEST_FLAG_SET(filter, shardFilter(shard));
  }
  return RUN_ALL_TESTS();
}
