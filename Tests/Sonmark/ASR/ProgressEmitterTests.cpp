/*
 * Checks how a progress session opens at 0.0, carries reported values and ends with 1.0 or an
 * error. Values are reported first and read back from the stream afterwards, so the streams must
 * hold them in order. A following session is prepared in the background, which is why the tests
 * poll for it or wait with a timeout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Sonmark/ASR/ProgressEmitter.h"

using sonmark::ProgressEmitter;
using namespace std::chrono_literals;

namespace {

// The loop tests the optional, not the number, so a value of 0.0 does not stop it. Finish the
// session before calling, because the end of the stream is the way out.
std::vector<double> drain(ProgressEmitter::Stream stream) {
  std::vector<double> values;
  while (auto value = stream.next()) values.push_back(*value);
  return values;
}

// The next session is prepared by a background task; wait until it is there.
ProgressEmitter::Stream nextSession(ProgressEmitter& emitter, const ProgressEmitter::Stream& old) {
  for (int i = 0; i < 2000; ++i) {
    auto stream = emitter.ensureSession();
    if (!stream.sameStream(old)) return stream;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no new session";
  return old;
}

}  // namespace

TEST(ProgressEmitterTests, SessionStartsAtZeroClampsAndEndsAtOne) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  EXPECT_TRUE(emitter.ensureSession().sameStream(stream));
  emitter.report(0.25);
  emitter.report(1.7);
  emitter.report(-0.2);
  emitter.finishSession();
  // 1.7 is clamped to 1.0 and -0.2 to 0.0; the last 1.0 comes from finishing.
  EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));

  auto next = nextSession(emitter, stream);
  bool timedOut = false;
  EXPECT_EQ(next.next(1s, &timedOut), 0.0);
}

TEST(ProgressEmitterTests, FinishOnANewEmitterOnlyPreparesTheFirstSession) {
  ProgressEmitter emitter;
  emitter.report(0.5);  // no session: ignored
  emitter.finishSession();
  auto stream = emitter.currentStream();
  bool timedOut = false;
  EXPECT_EQ(stream.next(1s, &timedOut), 0.0);
  // An empty result alone could also mean the stream ended; timedOut shows that it is still open.
  EXPECT_EQ(stream.next(20ms, &timedOut), std::nullopt);
  EXPECT_TRUE(timedOut);
}

TEST(ProgressEmitterTests, FailureEndsTheStreamWithTheErrorAndWithoutOne) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  emitter.report(0.5);
  emitter.failSession(std::make_exception_ptr(std::runtime_error("chunk failed")));
  EXPECT_EQ(stream.next(), 0.0);
  EXPECT_EQ(stream.next(), 0.5);
  EXPECT_THROW(stream.next(), std::runtime_error);
  auto next = nextSession(emitter, stream);
  EXPECT_EQ(next.next(), 0.0);
}
