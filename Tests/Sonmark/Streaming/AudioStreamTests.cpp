/*
 * Drives AudioStream through its chunking and start-up strategies, its time stamps, refused
 * settings and kinds of handler, and then AudioBuffer, a ring with a fixed capacity. Samples go in
 * through write() and come out as chunks with a start time, either pushed to a bound handler or
 * pulled by readChunkIfAvailable(). The scenario test runs every case both ways and expects the
 * same chunks. In these tests writeIndex() counts the samples still stored, so it shows what a
 * chunk left behind as overlap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonmark/Streaming/AudioBuffer.h"
#include "Sonmark/Streaming/AudioStream.h"
#include "Sonmark/Streaming/SlidingWindowAsrTypes.h"

namespace sonmark {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

constexpr double kStart = 100.0;

// Samples numbered from `first`: 1, 2, 3, … over the stream, so a chunk tells where it came from.
std::vector<float> numbered(int64_t first, int64_t count) {
  // Numbering starts at 1 so that 0 can mean inserted silence. The sample at stream position 24000
  // therefore holds 24001. Whole numbers this small are exact in a float, which permits exact
  // comparison later.
  std::vector<float> samples(static_cast<std::size_t>(count));
  std::iota(samples.begin(), samples.end(), static_cast<float>(first + 1));
  return samples;
}

struct Seen {
  int64_t size;
  double start;
  float firstSample;
};

// A time stamp gives the end of the block, not its start: 1600 samples stamped kStart + 0.1 begin
// at kStart.
struct Write {
  int64_t count;
  std::optional<double> atTime;
};

struct Scenario {
  std::string name;
  double chunk;
  std::optional<double> skip;
  Chunking chunking;
  Startup startup;
  std::vector<Write> writes;
  std::vector<Seen> chunks;
  int64_t writeIndexAfter;
};

// Plays a scenario's writes and collects the chunks in order of arrival. With a bound handler they
// arrive during write(), and the reading loop must then find nothing, since a chunk delivered
// twice would be recorded twice.
std::vector<Seen> run(const Scenario& s, bool bound) {
  AudioStream stream(s.chunk, s.skip, kStart, s.chunking, s.startup, 16000.0);
  std::vector<Seen> seen;
  const auto record = [&](const std::vector<float>& chunk, double start) {
    seen.push_back({static_cast<int64_t>(chunk.size()), start, chunk.empty() ? 0.0f : chunk.front()});
  };
  if (bound) stream.bind(record);
  // Counts the samples handed over, not stream time, so the numbering carries on across a gap made
  // by a time stamp.
  int64_t written = 0;
  for (const auto& write : s.writes) {
    stream.write(numbered(written, write.count), write.atTime);
    written += write.count;
    // Unbound, the chunks wait to be read one at a time.
    while (auto next = stream.readChunkIfAvailable()) record(next->chunk, next->chunkStartTime);
  }
  EXPECT_EQ(stream.writeIndex(), s.writeIndexAfter);
  return seen;
}

TEST(AudioStream, ChunkingAndStartUpScenarios) {
  // Silent start: a chunk of 16000 and a step of 4000 leave 12000 zeros to put in front, so the
  // first 4000 samples complete a chunk that starts 0.75 s early. Most recent: of 40000 samples
  // the newest 16000 begin at 24000, or 1.5 s, with value 24001; a step of 8000 then leaves 16000
  // - 8000 = 8000 stored. Default capacity: one chunk plus one step is 32000, so of 40000 samples
  // the oldest 8000 go and the first chunk starts at 0.5 s.
  const std::vector<Scenario> scenarios = {
      {"full chunks, one write of one chunk", 1.0, std::nullopt, Chunking::useFixedSkip, Startup::waitForFullChunk,
       {{16000, std::nullopt}}, {{16000, kStart, 1}}, 0},
      {"silent start: zeros before the first samples", 1.0, 0.25, Chunking::useFixedSkip, Startup::startSilent,
       {{4000, std::nullopt}}, {{16000, kStart - 0.75, 0}}, 12000},
      {"ramp-up: growing chunks, then full ones a step apart", 1.0, 0.25, Chunking::useFixedSkip,
       Startup::rampUpChunkSize,
       {{4000, {}}, {4000, {}}, {4000, {}}, {4000, {}}, {4000, {}}, {4000, {}}},
       {{4000, kStart, 1},
        {8000, kStart, 1},
        {12000, kStart, 1},
        {16000, kStart, 1},
        {16000, kStart + 0.25, 4001},
        {16000, kStart + 0.5, 8001}},
       12000},
      {"most recent: the newest chunk of a large write", 1.0, 0.5, Chunking::useMostRecent, Startup::waitForFullChunk,
       {{40000, std::nullopt}}, {{16000, kStart + 1.5, 24001}}, 8000},
      {"fixed skip: the oldest samples of a large write are dropped", 1.0, 0.5, Chunking::useFixedSkip,
       Startup::waitForFullChunk, {{40000, std::nullopt}}, {{16000, kStart + 1.0, 16001}, {16000, kStart + 1.5, 24001}},
       8000},
      {"default capacity is one chunk and one step", 1.0, std::nullopt, Chunking::useFixedSkip,
       Startup::waitForFullChunk, {{40000, std::nullopt}}, {{16000, kStart + 0.5, 8001}, {16000, kStart + 1.5, 24001}},
       0},
      {"a time stamp past the end: zeros in between", 0.3, std::nullopt, Chunking::useFixedSkip,
       Startup::waitForFullChunk, {{1600, kStart + 0.1}, {1600, kStart + 0.3}}, {{4800, kStart, 1}}, 0},
      {"a non-finite time stamp counts as absent", 0.2, std::nullopt, Chunking::useFixedSkip,
       Startup::waitForFullChunk, {{1600, std::nullopt}, {1600, std::numeric_limits<double>::quiet_NaN()}},
       {{3200, kStart, 1}}, 0},
  };
  for (const auto& s : scenarios) {
    for (const bool bound : {true, false}) {
      SCOPED_TRACE(s.name + (bound ? " (bound)" : " (read)"));
      const auto seen = run(s, bound);
      // The sizes must agree before the loop, which uses one index for both lists.
      ASSERT_EQ(seen.size(), s.chunks.size());
      for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].size, s.chunks[i].size) << i;
        // Start times are sums of fractional steps, so they get a tolerance; the sample values are
        // compared exactly.
        EXPECT_NEAR(seen[i].start, s.chunks[i].start, 1e-9) << i;
        EXPECT_EQ(seen[i].firstSample, s.chunks[i].firstSample) << i;
      }
    }
  }
}

TEST(AudioStream, TimeStampsPlaceBlocks) {
  // Zero fill: the second block occupies 0.2 s to 0.3 s.
  AudioStream gap(0.3, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  gap.write(std::vector<float>(1600, 1.0f), 0.1);
  // The stamp of 0.3 s puts the block's first sample at 0.2 s. The block before it ended at 0.1 s,
  // which leaves 1600 samples to fill with zeros.
  gap.write(std::vector<float>(1600, 2.0f), 0.3);
  auto chunk = gap.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  std::vector<float> expected(1600, 1.0f);
  // resize() fills just the elements it adds, so the calls build 1600 ones, 1600 zeros and 1600
  // twos.
  expected.resize(3200, 0.0f);
  expected.resize(4800, 2.0f);
  EXPECT_EQ(chunk->chunk, expected);

  // Overwrite: a block stamped before the end of what is stored replaces the newest samples.
  AudioStream over(0.2, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  over.write(std::vector<float>(2400, 1.0f));
  // The stamp of 0.2 s ends the block at sample 3200, so it starts at 1600 and replaces the last
  // 800 of the 2400 stored samples. The end moves to 3200, not to 4000.
  over.write(std::vector<float>(1600, 2.0f), 0.2);
  EXPECT_EQ(over.writeIndex(), 3200);
  chunk = over.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  expected.assign(1600, 1.0f);
  expected.resize(3200, 2.0f);
  EXPECT_EQ(chunk->chunk, expected);
  EXPECT_EQ(chunk->chunkStartTime, 0.0);
}

TEST(AudioStream, RefusedSettings) {
  using Case = AudioStreamError::Case;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Refusal {
    std::string name;
    double chunk;
    std::optional<double> skip;
    double rate;
    std::optional<double> capacity;
    Case expected;
  };
  // 0.00001 s at 16 kHz is 0.16 of a sample and rounds to no chunk at all. A non-finite rate is
  // reported as a bad chunk duration because the chunk's size depends on it. Each entry spoils a
  // single setting, so the error names that one.
  const std::vector<Refusal> refusals = {
      {"chunk shorter than a sample", 0.00001, std::nullopt, 16000, std::nullopt, Case::invalidChunkDuration},
      {"skip of 0", 1.0, 0.0, 16000, std::nullopt, Case::invalidChunkSkip},
      {"skip longer than the chunk", 1.0, 1.5, 16000, std::nullopt, Case::invalidChunkSkip},
      {"capacity below one chunk", 1.0, std::nullopt, 16000, 0.5, Case::bufferTooSmall},
      {"non-finite chunk", nan, std::nullopt, 16000, std::nullopt, Case::invalidChunkDuration},
      {"non-finite rate", 1.0, std::nullopt, inf, std::nullopt, Case::invalidChunkDuration},
      {"non-finite skip", 1.0, nan, 16000, std::nullopt, Case::invalidChunkSkip},
      {"non-finite capacity", 1.0, std::nullopt, 16000, inf, Case::bufferTooSmall},
      {"a chunk beyond 2^53 samples", 1e300, std::nullopt, 16000, std::nullopt, Case::invalidChunkDuration},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      AudioStream stream(r.chunk, r.skip, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, r.rate, r.capacity);
      // ADD_FAILURE records the failure without throwing, so the catch below does not swallow it.
      ADD_FAILURE() << "accepted";
    } catch (const AudioStreamError& error) {
      EXPECT_EQ(error, AudioStreamError(r.expected));
    }
  }
  // The accepted counterpart: a skip of 0.25 s is 4000 samples, and the overlap is what remains of
  // the chunk, 16000 - 4000 = 12000 samples or 0.75 s.
  const AudioStream stream(1.0, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 4000);
  EXPECT_EQ(stream.overlapSize(), 12000);
  EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.75);
}

TEST(AudioStream, HandlersErrorsAndConversions) {
  AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  // A handler's error ends the write and reaches the writer; its chunk is already taken.
  stream.bind([](const std::vector<float>&, double) { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(stream.write(std::vector<float>(3200, 1.0f)), std::runtime_error);
  // Two chunks were written. The first was removed before its handler threw, and the second is
  // still stored.
  EXPECT_EQ(stream.writeIndex(), 1600);

  // Another collection type; a handler may unbind itself.
  std::vector<std::deque<float>> received;
  // The next write brings the stored samples to two chunks. The handler gets the older one, the
  // ones left from the failed write, and unbinds, so the chunk of twos stays in the stream for the
  // read below.
  stream.bindAs<std::deque<float>>([&](std::deque<float> chunk, double) {
    received.push_back(std::move(chunk));
    stream.unbind();
  });
  stream.write(std::vector<float>(1600, 2.0f));
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].size(), 1600u);
  EXPECT_EQ(received[0].front(), 1.0f);
  EXPECT_EQ(stream.writeIndex(), 1600);
  const auto taken = stream.withChunkIfAvailable<std::deque<float>>(
      [](std::deque<float> chunk, double start) { return std::make_pair(chunk.size(), start); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, 1600u);
  // Third chunk of the stream: the one lost to the throwing handler began at 0.0 s and the one
  // given to the deque handler at 0.1 s. A failed handler does not set the clock back.
  EXPECT_DOUBLE_EQ(taken->second, 0.2);

  // PCM buffers are converted to the stream's rate: 0.1 s at 48 kHz is one chunk.
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 48000, 1, false);
  auto buffer = AudioPCMBuffer::make(*format, 4800);
  std::fill_n(buffer->floatChannelData()[0], 4800, 0.5f);
  buffer->setFrameLength(4800);
  AudioStream converted(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  converted.write(*buffer);
  const auto chunk = converted.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk.size(), 1600u);
}

TEST(AudioStream, AsynchronousHandlersRunOnTasksOfTheirOwn) {
  AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<double> starts;
  stream.bindAsync(TaskPriority::utility, [&](const std::vector<float>& chunk, double start) {
    EXPECT_EQ(chunk.size(), 1600u);
    // The handlers may run at the same time on different threads, so the shared vector needs the
    // lock.
    std::lock_guard lock(mutex);
    starts.push_back(start);
    arrived.notify_all();
  });
  for (int i = 0; i < 3; ++i) stream.write(std::vector<float>(1600, 1.0f));
  std::unique_lock lock(mutex);
  // The predicate is checked before waiting, so chunks that arrived before this line are not
  // missed. The time limit turns a lost chunk into a failure instead of a hang.
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return starts.size() == 3; }));
  // Separate tasks may finish in any order, so the start times are sorted before the last is
  // checked.
  std::sort(starts.begin(), starts.end());
  EXPECT_NEAR(starts[2], 0.2, 1e-9);
}

TEST(AudioBuffer, RingOperations) {
  AudioBuffer buffer(4);
  buffer.append(std::vector<float>{1, 2, 3});
  EXPECT_EQ(buffer.availableSamples(), 3);
  EXPECT_FLOAT_EQ(buffer.utilization(), 0.75f);
  // Three stored samples and two new ones exceed the capacity of 4. The refused append must store
  // nothing, which the reads that follow confirm: they find 1 and 2, and then too few for another
  // pair.
  EXPECT_THROW(buffer.append(std::vector<float>{4, 5}), SlidingWindowAsrError);
  EXPECT_EQ(buffer.getChunk(2), (std::vector<float>{1, 2}));
  EXPECT_FALSE(buffer.getChunk(2));
  buffer.append(std::vector<float>{4, 5, 6});  // wraps around
  // Peeking leaves the samples in place, so the next read starts at 3 again.
  EXPECT_EQ(buffer.peekAvailable(), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(buffer.getChunkWithPartial(3, false), (std::vector<float>{3, 4, 5}));
  // One sample is left. Without permission for a partial chunk it stays stored, and the next call,
  // which allows one, still gets it.
  EXPECT_FALSE(buffer.getChunkWithPartial(3, false));
  EXPECT_EQ(buffer.getChunkWithPartial(3, true), (std::vector<float>{6}));
  // Three reads succeeded, covering samples 0 to 2, 2 to 5 and 5 to 6 with the end excluded. The
  // reads that returned nothing and the peek left no record.
  const auto chunks = buffer.processedChunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].startSample, 2);
  EXPECT_EQ(chunks[1].endSample, 5);
  buffer.clear();
  EXPECT_EQ(buffer.availableSamples(), 0);
  EXPECT_TRUE(buffer.processedChunks().empty());
}

}  // namespace
}  // namespace sonmark
