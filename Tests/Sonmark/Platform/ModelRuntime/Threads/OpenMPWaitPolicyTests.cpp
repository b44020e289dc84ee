#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"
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

// Runs the probe program with the two variables set as given, unset where none.
ProcessResult runProbe(const std::optional<std::string>& spinCount, const std::optional<std::string>& waitPolicy) {
  const ScopedEnv count("GOMP_SPINCOUNT", spinCount);
  const ScopedEnv policy("OMP_WAIT_POLICY", waitPolicy);
  return runProcess({(binaryDir() / "openmp-start-probe").string()});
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
    const ProcessResult result = runProbe(c.spinCount, c.waitPolicy);
    EXPECT_EQ(result.exitStatus, 0) << c.name;
    EXPECT_EQ(result.standardOutput,
              "environment GOMP_SPINCOUNT=" + c.environmentCount + "\nread " + c.libgompCount + "\n")
        << c.name;
    EXPECT_EQ(spinCountOf(result.standardError), c.libgompCount) << c.name << ": " << result.standardError;
  }
}

// The count the library reads from the two variables is the one libgomp runs with, for valid,
// scaled, endless and refused values.
TEST(OpenMPWaitPolicyTest, TheSpinCountReadIsTheOneLibgompRunsWith) {
  struct Case {
    const char* name;
    std::optional<std::string> spinCount;
    std::optional<std::string> waitPolicy;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"a plain count", "5000", std::nullopt, 5000},
      {"spaces and a scale", " 2k ", std::nullopt, 2000},
      {"a larger scale", "3M", std::nullopt, 3'000'000},
      {"a sign", "+7", std::nullopt, 7},
      {"endless", "INFINITY", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {"a scale past the largest", "20000000T", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {"a count beside a passive policy", "12", "passive", 12},
      {"a refused count", "5x", std::nullopt, 300000},
      {"a scale after a space", "5 k", std::nullopt, 5000},
      {"a negative count, wrapped round", "-5", std::nullopt, std::numeric_limits<std::uint64_t>::max() - 4},
      {"a count past the largest", "99999999999999999999", std::nullopt, 300000},
      {"a hexadecimal count", "0x10", std::nullopt, 300000},
      {"a refused count beside a passive policy", "many", "PASSIVE", 0},
      {"an active policy", std::nullopt, " active ", 30'000'000'000ULL},
      {"a refused policy", std::nullopt, "eager", 300000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(libgompSpinCount(c.spinCount ? c.spinCount->c_str() : nullptr,
                               c.waitPolicy ? c.waitPolicy->c_str() : nullptr),
              c.expected)
        << c.name;
    const ProcessResult result = runProbe(c.spinCount, c.waitPolicy);
    EXPECT_EQ(spinCountOf(result.standardError), std::to_string(c.expected)) << c.name << ": " << result.standardError;
    EXPECT_NE(result.standardOutput.find("\nread " + std::to_string(c.expected) + "\n"), std::string::npos)
        << c.name << ": " << result.standardOutput;
  }
}
