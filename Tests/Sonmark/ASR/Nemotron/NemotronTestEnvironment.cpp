// Packages loaded by these tests compile into the caches folder: every test of this executable
// keeps its caches in a private home instead of the user's.
#include <gtest/gtest.h>

#include <memory>

#include "Support/TestEnvironment.h"

namespace {

class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override { environment_ = std::make_unique<sonmark::testing::ScopedTestEnvironment>(); }
  void TearDown() override { environment_.reset(); }

 private:
  std::unique_ptr<sonmark::testing::ScopedTestEnvironment> environment_;
};

[[maybe_unused]] ::testing::Environment* const privateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
