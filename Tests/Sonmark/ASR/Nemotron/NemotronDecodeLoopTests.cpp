/*
 * Runs the greedy decode loop of NemotronStreamingAsrManager on hand-made encoder frames, so the
 * models can be chosen freely and no audio is involved until the last test. A test copies the
 * manager's token and decoder state into a local Run, which the loop updates in place, and then
 * reads the outcome from that Run, from the accumulated tokens or from a sink. Recorded signposts
 * show how often each model ran. The last test feeds whole chunks instead and compares the forward
 * calls of the legacy and the cached loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "NemotronTestSupport.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/SignpostRecorder.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using namespace testing::nemotron;
using testing::FixtureModel;

// Decoding through a set whose models a test chooses, with profiling on so that the signposts
// count the model calls.
class NemotronDecodeLoopTest : public VariantSetTest {
 protected:
  // Hides the base helper of the same name. Managers made through loadedManager directly skip this
  // step and so have profiling off.
  std::unique_ptr<NemotronStreamingAsrManager> manager(Layout layout, const std::vector<FixtureModel>& models = {}) {
    auto loaded = VariantSetTest::manager(layout, models);
    loaded->setComponentProfilingEnabled(true);
    return loaded;
  }

  // Copying a Run copies the pointers, not the arrays, so comparing h of two copies tells whether
  // the loop replaced the state.
  struct Run {
    int32_t token;
    std::shared_ptr<MLMultiArray> h;
    std::shared_ptr<MLMultiArray> c;
  };
  static Run start(NemotronStreamingAsrManager& manager) {
    const auto state = manager.streamingState();
    return {state.lastToken, state.hState, state.cState};
  }
  // Every entry of frames counts as a valid frame, and -1 stands for a silent one. Without a sink
  // the tokens land in the manager's accumulated ids.
  static void decode(NemotronStreamingAsrManager& manager, Run& run, const std::vector<int32_t>& frames,
                     const NemotronStreamingAsrManager::TokenSink& sink = nullptr) {
    manager.runGreedyRnntDecodeLoop(*encodedFrames(frames), static_cast<int64_t>(frames.size()), run.token, run.h,
                                    run.c, true, sink);
  }

  // The member hides the function of the same name inside the class, hence the qualified call.
  const Geometry geometry = testing::nemotron::geometry(Layout::single);
  testing::SignpostRecorder signposts;
};

TEST_F(NemotronDecodeLoopTest, NoFramesRunNoModel) {
  auto recogniser = manager(Layout::split);
  Run run = start(*recogniser);
  const Run before = run;
  // The array holds two frames but the count says 0, and the loop goes by the count.
  recogniser->runGreedyRnntDecodeLoop(*encodedFrames({5, 6}), 0, run.token, run.h, run.c, true);
  EXPECT_EQ(run.token, before.token);
  EXPECT_EQ(run.h, before.h);
  EXPECT_EQ(signposts.trace(), (std::vector<std::string>{"+Nemotron.DecodeLoop", "-Nemotron.DecodeLoop"}));
  EXPECT_TRUE(recogniser->accumulatedTokenIds().empty());
}

TEST_F(NemotronDecodeLoopTest, AnAlwaysBlankJointRunsTheDecoderOnce) {
  auto recogniser = manager(Layout::split, {jointDecisionFixture(geometry, JointBehaviour::alwaysBlank)});
  Run run = start(*recogniser);
  decode(*recogniser, run, {5, 6, 7, 8});
  // A blank changes neither the last token nor the state, so one decoder output serves all four
  // frames while the joint runs once for each.
  EXPECT_EQ(signposts.begins("Nemotron.Decoder"), 1u);
  EXPECT_EQ(signposts.begins("Nemotron.JointDecision"), 4u);
  EXPECT_EQ(signposts.begins("Nemotron.EncoderStepCopy"), 4u);
  EXPECT_TRUE(recogniser->accumulatedTokenIds().empty());
  EXPECT_EQ(recogniser->componentProfileSnapshot().decodeSteps, 4);
}

TEST_F(NemotronDecodeLoopTest, ANeverBlankJointGivesTenTokensPerFrame) {
  auto recogniser = manager(Layout::split, {jointDecisionFixture(geometry, JointBehaviour::neverBlank)});
  Run run = start(*recogniser);
  decode(*recogniser, run, {5, 6});
  const auto tokens = recogniser->accumulatedTokenIds();
  // The loop stops at ten tokens per frame, 2 * 10 = 20 here; without that cap a joint that never
  // gives blank would hold it on the first frame forever.
  ASSERT_EQ(tokens.size(), 20u);
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), 5), 10);
  EXPECT_EQ(tokens.back(), 6);
  // Each token was fed back before the next attempt: 20 emissions, 20 decoder runs after the
  // first one, and "h_out" = h_in + 1 counts them.
  EXPECT_EQ(signposts.begins("Nemotron.Decoder"), 20u);
  // Decoder run n comes before emission n, and the emission takes over the state of that run. So h
  // ends at 20 while the last 6 has not been fed back yet.
  EXPECT_FLOAT_EQ(run.h->floatAt(0), 20.0f);
  EXPECT_EQ(run.token, 6);
}

TEST_F(NemotronDecodeLoopTest, WithBothJointsOnlyTheDecisionRunsAndTiesGoToTheLowerIndex) {
  auto both = manager(Layout::single);
  Run run = start(*both);
  decode(*both, run, {5, 6});
  EXPECT_EQ(signposts.begins("Nemotron.Joint"), 0u);
  // Two runs per frame: one gives the token, the next gives the blank that ends the frame.
  EXPECT_EQ(signposts.begins("Nemotron.JointDecision"), 4u);
  EXPECT_EQ(both->accumulatedTokenIds(), (std::vector<int64_t>{5, 6}));

  // The logits joint alone, with two equal maxima at 5 and 9.
  auto tied = manager(Layout::offline, {jointFixture(geometry, false, JointBehaviour::tiedLogits)});
  // The recorder is shared by both managers, so the events of the first are dropped before
  // counting.
  signposts.clear();
  Run tiedRun = start(*tied);
  decode(*tied, tiedRun, {-1});
  EXPECT_EQ(signposts.begins("Nemotron.Joint"), 10u);
  EXPECT_EQ(tied->accumulatedTokenIds(), std::vector<int64_t>(10, 5));
}

TEST_F(NemotronDecodeLoopTest, ASinkReceivesTokensWithTheirFrames) {
  auto recogniser = manager(Layout::split);
  Run run = start(*recogniser);
  std::vector<std::pair<int64_t, int64_t>> received;
  // Frame 0 is silent, frame 1 gives 40, frame 2 repeats the last token and so reads as blank, and
  // frame 3 gives 41. Frames are counted from 0.
  decode(*recogniser, run, {-1, 40, 40, 41}, [&](int64_t token, int64_t frame) { received.emplace_back(token, frame); });
  EXPECT_EQ(received, (std::vector<std::pair<int64_t, int64_t>>{{40, 1}, {41, 3}}));
  EXPECT_TRUE(recogniser->accumulatedTokenIds().empty());
  EXPECT_EQ(run.token, 41);
}

TEST_F(NemotronDecodeLoopTest, ADecoderFailureKeepsWhatWasEmitted) {
  if (testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "an ML program gives every output on every run; this decoder omits one on its third";
  }
  auto recogniser = manager(Layout::split, {decoderDroppingCellFixture(geometry),
                                            jointDecisionFixture(geometry, JointBehaviour::neverBlank)});
  Run run = start(*recogniser);
  EXPECT_EQ(processingFailure([&] { decode(*recogniser, run, {9}); }), "Decoder failed");
  // Runs one and two each lead to a 9; the third run lacks an output and throws before a third
  // token can be emitted.
  EXPECT_EQ(recogniser->accumulatedTokenIds(), (std::vector<int64_t>{9, 9}));
  // The state after the second emission: two runs counted in h, the fed token in c.
  EXPECT_EQ(run.token, 9);
  EXPECT_FLOAT_EQ(run.h->floatAt(0), 2.0f);
  EXPECT_FLOAT_EQ(run.c->floatAt(0), 9.0f);
}

TEST_F(NemotronDecodeLoopTest, JointFailuresAreNamed) {
  auto withoutToken = jointDecisionFixture(geometry);
  // The described outputs and the source are changed together, so that the fixture declares
  // exactly what it returns.
  withoutToken.description.outputs = {testing::arrayFeature("token_prob", MLMultiArrayDataType::float32, {1, 1, 1})};
  withoutToken.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"token_prob": inputs["encoded"][:, :1, :].clone()}
)";
  auto decision = manager(Layout::split, {withoutToken});
  Run run = start(*decision);
  EXPECT_EQ(processingFailure([&] { decode(*decision, run, {3}); }), "Joint decision failed");

  auto hugeToken = jointDecisionFixture(geometry);
  hugeToken.description.outputs = {testing::arrayFeature("token_id", MLMultiArrayDataType::float32, {1, 1, 1})};
  // 3000000000 lies above the 32-bit maximum of 2147483647, and a float32 output can carry it. The
  // loop has to refuse it instead of narrowing it to some other token.
  hugeToken.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"token_id": torch.full([1, 1, 1], 3000000000.0)}
)";
  auto huge = manager(Layout::split, {hugeToken});
  run = start(*huge);
  EXPECT_EQ(processingFailure([&] { decode(*huge, run, {3}); }), "Joint output \"token_id\" holds a token outside 32 bits");
  EXPECT_TRUE(huge->accumulatedTokenIds().empty());

  auto withoutLogits = jointFixture(geometry);
  withoutLogits.description.outputs = {testing::arrayFeature("scores", MLMultiArrayDataType::float32, {1, 1025})};
  withoutLogits.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"scores": torch.zeros([1, 1025])}
)";
  auto logits = manager(Layout::offline, {withoutLogits});
  run = start(*logits);
  EXPECT_EQ(processingFailure([&] { decode(*logits, run, {3}); }), "Joint failed");

  // No decoder or no joint at all: not initialised.
  auto models = logits->models();
  // The offline set has no decision joint to fall back on, so clearing this one leaves the manager
  // without any joint.
  models.joint = nullptr;
  NemotronTestAccess::setModels(*logits, models);
  EXPECT_TRUE(failsNotInitialized([&] { decode(*logits, run, {3}); }));
}

TEST_F(NemotronDecodeLoopTest, TheLegacyLoopRerunsTheDecoderAfterEveryBlank) {
  // The legacy path records no signposts even with profiling on, so forward calls are counted
  // instead.
  auto legacy = loadedManager(Layout::legacy);
  testing::ForwardTimer timer;
  // Two frames of the 160 ms chunk: the token is emitted (decoder + joint), then blank
  // (decoder + joint), then the silent frame runs the decoder again before its blank.
  legacy->processChunk(speak({5, -1}));
  // The first 2 are the preprocessor and the encoder, followed by three decoder and three joint
  // runs.
  EXPECT_EQ(timer.calls(), 2 + 3 + 3);
  EXPECT_EQ(legacy->getPartialTranscript(), "e");

  // The cached path runs the decoder once less for the same chunk.
  auto single = loadedManager(Layout::stateful);
  // Resetting after the second manager is loaded keeps the legacy chunk, and anything run while
  // loading, out of the next count.
  timer.reset();
  single->processChunk(speak({5, -1}));
  EXPECT_EQ(timer.calls(), 2 + 2 + 3);
}

}  // namespace
}  // namespace sonmark
