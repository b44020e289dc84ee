#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Sonmark/Diarizer/Diarizer.h"
#include "TimelineTestSupport.h"

using namespace sonmark;
using sonmark::testing::Frames;
using sonmark::testing::framesOf;

namespace {

// A diarizer whose "model" reads each sample as the probabilities of one frame: slot 0 gets the
// sample, slot 1 its complement. Chunks of four frames, the last of them tentative.
class ScriptedDiarizer : public Diarizer {
 public:
  static constexpr std::size_t chunkFrames = 4;

  bool isAvailable() const override { return true; }
  int64_t numFramesProcessed() const override {
    std::lock_guard lock(mutex_);
    return framesProcessed_;
  }
  std::optional<int64_t> targetSampleRate() const override { return 16000; }
  std::optional<double> modelFrameHz() const override { return 12.5; }
  std::optional<int64_t> numSpeakers() const override { return 2; }
  std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

  // Only queues the samples; no frame reaches the timeline until process() finds a full chunk. The
  // sample rate is ignored, since one sample stands for one frame here.
  void addAudio(std::span<const float> samples, std::optional<double>) override {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
  }
  std::optional<DiarizerTimelineUpdate> process() override {
    std::lock_guard lock(mutex_);
    return processLocked();
  }
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double>) override {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return processLocked();
  }
  // Starts over instead of continuing the stream: queued samples are dropped and every sample
  // becomes a finalized frame in one rebuild. framesProcessed_ stays 0 afterwards because only
  // processLocked() advances it. The progress callback runs with mutex_ held, so it must not call
  // a method of this object that locks.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples, std::optional<double>,
                                                    std::optional<bool>, bool finalizeOnCompletion,
                                                    ProgressCallback progress) override {
    std::lock_guard lock(mutex_);
    pending_.clear();
    framesProcessed_ = 0;
    timeline_->rebuild(probabilities(samples), {}, false, finalizeOnCompletion);
    if (progress) progress(static_cast<int64_t>(samples.size()), static_cast<int64_t>(samples.size()), 1);
    return timeline_;
  }
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path&, std::optional<bool>, bool,
                                                    ProgressCallback) override {
    throw std::runtime_error("no files here");
  }
  void reset() override {
    std::lock_guard lock(mutex_);
    pending_.clear();
    framesProcessed_ = 0;
    timeline_->reset(false);
  }
  void cleanup() override { reset(); }
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float>, std::optional<double>,
                                                 std::optional<std::string>, bool) override {
    return nullptr;
  }

 private:
  static std::vector<float> probabilities(std::span<const float> samples) {
    std::vector<float> values;
    values.reserve(2 * samples.size());
    // Values are laid out frame by frame, slot 0 before slot 1: samples 0.9, 0.1 become 0.9, 0.1,
    // 0.1, 0.9.
    for (float sample : samples) {
      values.push_back(sample);
      values.push_back(1.0f - sample);
    }
    return values;
  }

  // The caller must hold mutex_, which is not recursive; both process() overloads take it first.
  std::optional<DiarizerTimelineUpdate> processLocked() {
    // The empty result is what ends a caller's drain loop; samples short of a chunk stay queued
    // for the next call.
    if (pending_.size() < chunkFrames) return std::nullopt;
    const std::span<const float> chunk(pending_.data(), chunkFrames);
    auto update = timeline_->addPredictions(probabilities(chunk.first(chunkFrames - 1)),
                                            probabilities(chunk.last(1)));
    framesProcessed_ += static_cast<int64_t>(chunkFrames - 1);
    // Drops three samples, not four: the tentative one stays and becomes the first finalized frame
    // of the next chunk. Seven queued samples give two updates, from samples 0-3 and 3-6, and
    // leave sample 6 behind.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(chunkFrames - 1));
    return update;
  }

  mutable std::mutex mutex_;
  // The pointer is const and set at construction, so timeline() can return it without locking, and
  // a handle taken early still refers to the same timeline after a rebuild or reset.
  const std::shared_ptr<DiarizerTimeline> timeline_ =
      std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  std::vector<float> pending_;
  int64_t framesProcessed_ = 0;
};

}  // namespace

TEST(DiarizerInterfaceTests, ReadersRunWhileTheDiarizerFeedsItsTimeline) {
  std::shared_ptr<Diarizer> diarizer = std::make_shared<ScriptedDiarizer>();
  const auto timeline = diarizer->timeline();
  // Alternating turns of 5 frames: slot 0 speaks, then slot 1.
  std::vector<float> audio;
  // 120 turns of 5 samples make 600 frames, 60 turns for each slot.
  for (int turn = 0; turn < 120; ++turn) audio.insert(audio.end(), 5, turn % 2 == 0 ? 0.9f : 0.1f);

  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      float lastDuration = 0;
      while (!done.load()) {
        for (const auto& [slot, speaker] : timeline->speakers()) {
          EXPECT_EQ(speaker->index(), slot);
          (void)speaker->description();
          (void)speaker->speechDuration();
          for (const auto& segment : speaker->finalizedSegments()) EXPECT_LT(segment.startFrame, segment.endFrame);
          (void)speaker->lastSegment();
        }
        (void)timeline->hasSegments();
        const float duration = timeline->finalizedDuration();
        // Holds only while frames are being appended. A reset or rebuild could shrink the
        // duration, so the readers must be joined before either is called.
        EXPECT_GE(duration, lastDuration);
        lastDuration = duration;
        (void)timeline->probability(0, timeline->numFinalizedFrames() - 1);
      }
    });
  }
  std::size_t updates = 0;
  // Pieces of 7 do not line up with the 3-frame advance, so samples have to carry over between
  // calls; the last piece holds only 5.
  for (std::size_t at = 0; at < audio.size(); at += 7) {
    const auto end = std::min(audio.size(), at + 7);
    diarizer->addAudio(std::span(audio).subspan(at, end - at), std::nullopt);
    while (diarizer->process()) ++updates;
  }
  // Set only after the last update, so the readers overlap the whole feed; joining them leaves the
  // checks below single-threaded.
  done = true;
  for (auto& reader : readers) reader.join();

  // 599 / 3 = 199 updates finalize 597 frames. The remaining 3 samples are too few for another
  // chunk.
  EXPECT_EQ(updates, (audio.size() - 1) / 3);
  EXPECT_EQ(diarizer->numFramesProcessed(), static_cast<int64_t>(updates * 3));
  EXPECT_EQ(timeline->numFinalizedFrames(), diarizer->numFramesProcessed());
  const auto speakers = timeline->speakers();
  ASSERT_EQ(speakers.size(), 2u);
  // Every closed turn of slot 0 is a segment [10k, 10k + 5).
  const auto turns = speakers.at(0)->finalizedSegments();
  ASSERT_FALSE(turns.empty());
  for (std::size_t k = 0; k < turns.size(); ++k) {
    EXPECT_EQ(turns[k].startFrame, static_cast<int64_t>(10 * k));
    EXPECT_EQ(turns[k].endFrame, static_cast<int64_t>(10 * k + 5));
  }

  // A whole recording through the same interface.
  int64_t reported = 0;
  const auto whole = diarizer->processComplete(audio, std::nullopt, std::nullopt, true,
                                               [&](int64_t processed, int64_t total, int64_t) {
                                                 reported = processed;
                                                 EXPECT_LE(processed, total);
                                               });
  EXPECT_EQ(whole, timeline);
  EXPECT_EQ(reported, static_cast<int64_t>(audio.size()));
  EXPECT_EQ(timeline->numFinalizedFrames(), static_cast<int64_t>(audio.size()));
  // Slot 1 speaks in the last turn, [595, 600), and no silent frame follows to close it. It is
  // counted as the 60th segment only because finalizeOnCompletion was passed as true.
  EXPECT_EQ(timeline->speakers().at(1)->finalizedSegmentCount(), 60);
  diarizer->reset();
  EXPECT_TRUE(timeline->speakers().empty());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}
