#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Sonmark/Platform/ModelRuntime/OpenMPWaitPolicy.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;

namespace {

// The spin count libgomp reports it runs with, from omp_display_env's lines.
std::string spinCountOf(const std::string& display) {
  const std::string key = "GOMP_SPINCOUNT = '";
  const auto start = display.find(key);
  if (start == std::string::npos) return "missing";
  const auto end = display.find('\'', start + key.size());
  return display.substr(start + key.size(), end - start - key.size());
}

}  // namespace

// A program started without either variable runs libgomp with the library's count, and its own
// environment is the one it was given; a value the user set is left as it is.
TEST(OpenMPWaitPolicyTest, AProgramStartsLibgompWithTheCountUnlessTheUserSetOne) {
  struct Case {
    const char* name;
    std::optional<std::string> spinCount;
    std::optional<std::string> waitPolicy;
    std::string libgompCount;
    std::string environmentCount;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, kOpenMPSpinCount, "none"},
      {"a count set", "777", std::nullopt, "777", "777"},
      {"a passive policy set", std::nullopt, "PASSIVE", "0", "none"},
  };
  for (const Case& c : cases) {
    const ScopedEnv count("GOMP_SPINCOUNT", c.spinCount);
    const ScopedEnv policy("OMP_WAIT_POLICY", c.waitPolicy);
    const ProcessResult result = runProcess({(binaryDir() / "openmp-start-probe").string()});
    EXPECT_EQ(result.exitStatus, 0) << c.name;
    EXPECT_EQ(result.standardOutput, "environment GOMP_SPINCOUNT=" + c.environmentCount + "\n") << c.name;
    EXPECT_EQ(spinCountOf(result.standardError), c.libgompCount) << c.name << ": " << result.standardError;
  }
}
