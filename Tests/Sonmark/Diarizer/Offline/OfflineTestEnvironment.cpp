#include <gtest/gtest.h>

#include <memory>

#include "OfflineDiarizerTestModels.h"
#include "OfflineTestSupport.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"

namespace sonmark::testing::offline {
namespace {

// Loads the shared fixtures first (loading sets the process's thread count), then keeps the
// test thread's predictions on one thread: the fixtures are tiny, and a busy machine makes
// parallel regions of tiny operations far slower than running them on one core.
class SingleThreadedPredictions : public ::testing::Environment {
 public:
  void SetUp() override {
    segmentationModel();
    fbankModel();
    embeddingModel();
    pldaModel();
    // Outside every test's private temporary folder, so it outlives them.
    templateRepository();
    budget_ = std::make_unique<ScopedIntraOpThreads>(1);
  }
  void TearDown() override { budget_.reset(); }

 private:
  std::unique_ptr<ScopedIntraOpThreads> budget_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new SingleThreadedPredictions);

}  // namespace
}  // namespace sonmark::testing::offline
