/*
 * Runs the streaming diarizer against a small test model and synthetic voices. Audio goes in by
 * pieces or as a whole recording, frames come out as finalized or tentative, and the timeline
 * gathers them into speaker segments. Enrolment sends a voice through the same stream to find its
 * slot, then clears the segments and restarts the frame count while keeping the name. Several
 * tests therefore depend on the order of enrolling, streaming, finalizing and resetting, since the
 * diarizer carries its stream and speakers from one call to the next.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "LSEENDTestSupport.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDDiarizer.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"

namespace sonmark::testing::lseend {
namespace {

namespace fs = std::filesystem;

// The processing and enrolment calls share this exact text when made before initialize().
constexpr const char* kNotInitialized =
    "LS-EEND CoreML prediction failed: LS-EEND processor not initialized. Call initialize() first.";

// A voice after silence, which the running-mean features need to show it.
std::vector<float> clip(int voice) { return speak({{-1, 0.3}, {voice, 1.0}}); }

// A segment cut down to what the expectations need, with times in seconds instead of frames.
struct Span {
  int64_t speaker;
  float start;
  float end;
  bool operator==(const Span&) const = default;
};

// Lets GoogleTest print spans readably when an expectation fails, also inside a vector.
std::ostream& operator<<(std::ostream& out, const Span& span) {
  return out << "speaker " << span.speaker << " [" << span.start << ", " << span.end << ")";
}

std::vector<Span> finalizedSpans(const DiarizerTimeline& timeline) {
  std::vector<Span> spans;
  for (const auto& [index, speaker] : timeline.speakers()) {
    // A slot in the map may have no speaker behind it, and the next line dereferences the pointer.
    if (!speaker) continue;
    for (const auto& segment : speaker->finalizedSegments()) spans.push_back({index, segment.startTime(), segment.endTime()});
  }
  // Segments were gathered speaker by speaker; sorting by start restores the order in which the
  // turns were spoken.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  return spans;
}

// Each turn within one frame (0.1 s).
void expectConversation(const std::vector<Span>& spans) {
  // The small extra keeps an error of exactly one frame from failing through float rounding.
  constexpr double frame = 0.1 + 1e-4;
  // A fatal assertion leaves this helper before the indexing below, but the calling test carries
  // on.
  ASSERT_EQ(spans.size(), 2u) << ::testing::PrintToString(spans);
  EXPECT_EQ(spans[0].speaker, speakerOfVoice(0));
  EXPECT_NEAR(spans[0].start, 0.5, frame);
  EXPECT_NEAR(spans[0].end, 1.5, frame);
  EXPECT_EQ(spans[1].speaker, speakerOfVoice(1));
  EXPECT_NEAR(spans[1].start, 2.0, frame);
  EXPECT_NEAR(spans[1].end, 3.0, frame);
}

class LSEENDDiarizerTests : public LSEENDTest {
 protected:
  // Gives an initialized diarizer on the test model the fixture writes to disk; running on the CPU
  // keeps the tests independent of other compute hardware.
  std::shared_ptr<LSEENDDiarizer> ready() {
    auto diarizer = std::make_shared<LSEENDDiarizer>(MLComputeUnits::cpuOnly);
    diarizer->initialize(write());
    return diarizer;
  }
  // Collects what this category logged as errors since the sink was last cleared, so tests clear
  // the sink between enrolments to see one warning at a time.
  std::vector<std::string> warnings() {
    std::vector<std::string> lines;
    for (const auto& entry : log.sink().entries()) {
      if (entry.category == "LSEENDDiarizer" && entry.type == LogSink::Type::error) lines.push_back(entry.message);
    }
    return lines;
  }
};

TEST_F(LSEENDDiarizerTests, BeforeInitialization) {
  auto config = DiarizerTimelineConfig::defaultConfig(3, 0.2f);
  config.onsetThreshold = 0.6f;
  LSEENDDiarizer diarizer(MLComputeUnits::cpuOnly, config);
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_FALSE(diarizer.targetSampleRate());
  EXPECT_FALSE(diarizer.numSpeakers());
  EXPECT_FALSE(diarizer.streamingLatencySeconds());
  // Until a model is loaded the timeline follows the caller's configuration; without one it has a
  // single speaker and 0.1 s frames.
  EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 3);
  EXPECT_FLOAT_EQ(diarizer.timelineConfig().onsetThreshold, 0.6f);
  EXPECT_EQ(LSEENDDiarizer().timeline()->config(), DiarizerTimelineConfig::defaultConfig(1, 0.1f));

  const std::vector<float> audio(800, 0.1f);
  // Calls that need the model throw, whereas finalizeSession() returns nothing, and addAudio(),
  // reset() and cleanup() can be called at any time.
  EXPECT_EQ(thrownMessage([&] { diarizer.process(); }), kNotInitialized);
  EXPECT_EQ(thrownMessage([&] { diarizer.process(audio, 16000.0); }), kNotInitialized);
  EXPECT_EQ(thrownMessage([&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}); }), kNotInitialized);
  EXPECT_EQ(thrownMessage([&] { diarizer.processComplete(environment.root() / "x.wav", std::nullopt, true, {}); }),
            kNotInitialized);
  EXPECT_EQ(thrownMessage([&] { diarizer.enrollSpeaker(audio, std::nullopt, "Ann", false); }), kNotInitialized);
  EXPECT_FALSE(diarizer.finalizeSession());
  diarizer.addAudio(audio);
  diarizer.reset();
  diarizer.cleanup();
  EXPECT_TRUE(log.sink().contains("LS-EEND resources cleaned up"));
}

class LSEENDDiarizerHubTests : public HubTest {};

TEST_F(LSEENDDiarizerHubTests, InitializesAVariantFromTheHub) {
  writeVariant(hub.repoFolder(kRepoId), ModelNames::LSEEND::Variant::dihard3, stepModel(), metadataJson());
  // The model's 4 speakers and 0.1 s frames replace the 1 and 0.5 given here. Settings that do not
  // depend on the model, such as minFramesOn, are carried over.
  auto config = DiarizerTimelineConfig::defaultConfig(1, 0.5f);
  config.minFramesOn = 2;
  LSEENDDiarizer diarizer(MLComputeUnits::cpuOnly, config);
  // Initialization creates a new timeline object, so a pointer taken earlier does not show later
  // results.
  const auto placeholder = diarizer.timeline();
  diarizer.initialize(ModelNames::LSEEND::Variant::dihard3);
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_TRUE(log.sink().contains("Initialized LS-EEND DIHARD III: 4 speakers, 10.0 Hz, 0.29s latency"));
  EXPECT_NE(diarizer.timeline(), placeholder);
  EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
  EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
  EXPECT_EQ(diarizer.timeline()->config().minFramesOn, 2);
  EXPECT_EQ(diarizer.numSpeakers(), 4);
  EXPECT_EQ(diarizer.targetSampleRate(), 8000);
  // More slots are decoded than are reported as speakers, 6 against 4.
  EXPECT_EQ(diarizer.decodeMaxSpeakers(), 6);
  // The log line above shows this latency rounded to two decimals, 0.29.
  EXPECT_NEAR(*diarizer.streamingLatencySeconds(), 0.286, 1e-9);

  auto engine = LSEENDInferenceHelper::create(LSEENDModelDescriptor::loadFromHuggingFace(
      ModelNames::LSEEND::Variant::dihard3));
  // An engine that already exists can be handed over directly, and a diarizer can be initialized a
  // second time.
  diarizer.initialize(engine);
  EXPECT_TRUE(log.sink().contains("Initialized LS-EEND with pre-loaded engine"));
}

TEST_F(LSEENDDiarizerTests, CommittedRowsAreFinalAndPreviewRowsTentative) {
  const auto diarizer = ready();
  EXPECT_FALSE(diarizer->process());
  EXPECT_FALSE(diarizer->finalizeSession());  // no stream was created

  const auto audio = clip(0);
  // 2288 samples at 8000 Hz are 0.286 s, the model's streaming latency, which is just enough to
  // commit the first frame.
  diarizer->addAudio(std::span<const float>(audio).first(2288));
  const auto update = diarizer->process();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 1);
  EXPECT_EQ(update->chunkResult.tentativeFrameCount, 2);
  EXPECT_EQ(diarizer->numFramesProcessed(), 1);
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 1);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 2);
  // With no new audio since the last call there is nothing to report, not even the same preview
  // again.
  EXPECT_FALSE(diarizer->process());

  // Finalizing flushes the stream: the remaining frames are committed, and the preview disappears
  // from both the result and the timeline.
  const auto last = diarizer->finalizeSession();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tentativeFrameCount, 0);
  EXPECT_TRUE(last->tentativePredictions.empty());
  // The flushed chunk continues right after the one frame already committed.
  EXPECT_EQ(last->startFrame, 1);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), diarizer->numFramesProcessed());
  // The stream has ended, so a second call has nothing to flush.
  EXPECT_FALSE(diarizer->finalizeSession());
}

TEST_F(LSEENDDiarizerTests, TwoVoicesStreamedAndWhole) {
  const auto diarizer = ready();
  const auto audio = speak(conversation(), 16000);
  // Feeds one second at a time at 16000 Hz, twice the model's rate, so resampling has to carry
  // over the piece boundaries without shifting the turns.
  for (std::size_t start = 0; start < audio.size(); start += 16000) {
    diarizer->process(std::span<const float>(audio).subspan(start, std::min<std::size_t>(16000, audio.size() - start)),
                      16000.0);
  }
  diarizer->finalizeSession();
  const auto streamed = finalizedSpans(*diarizer->timeline());
  expectConversation(streamed);

  const fs::path wav = environment.root() / "two voices.wav";
  // The same conversation from a 44100 Hz file must give the same turns.
  writeWav(wav, speak(conversation(), 44100), 44100, 2);
  std::vector<std::array<int64_t, 3>> progress;
  const auto timeline = diarizer->processComplete(wav, std::nullopt, true, [&](int64_t done, int64_t total, int64_t chunks) {
    progress.push_back({done, total, chunks});
  });
  // The returned timeline is the diarizer's own, not a copy, so the next run changes what it
  // shows.
  EXPECT_EQ(timeline, diarizer->timeline());
  const auto whole = finalizedSpans(*timeline);
  expectConversation(whole);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0][0], progress[0][1]);
  // Progress counts samples at the model's rate, not the file's: 3.5 s at 8000 Hz is 28000. The
  // tolerance leaves room for the resampler's edges.
  EXPECT_NEAR(static_cast<double>(progress[0][0]), 28000, 50);
  EXPECT_EQ(progress[0][2], 1);

  progress.clear();
  // An empty recording still reports progress once, and it clears the segments of the previous
  // run.
  diarizer->processComplete(std::vector<float>{}, std::nullopt, std::nullopt, true,
                            [&](int64_t done, int64_t total, int64_t chunks) { progress.push_back({done, total, chunks}); });
  EXPECT_EQ(progress, (std::vector<std::array<int64_t, 3>>{{0, 0, 1}}));
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
}

TEST_F(LSEENDDiarizerTests, EnrolmentWarnings) {
  const auto diarizer = ready();
  // Empty input gets the same warning as silence, not the one about too little audio.
  EXPECT_FALSE(diarizer->enrollSpeaker(std::vector<float>{}, std::nullopt, "Ann", false));
  EXPECT_EQ(warnings(), std::vector<std::string>{"Failed to enroll speaker named 'Ann' because no speech detected"});

  log.sink().clear();
  // 0.075 s is 600 samples, fewer than the 2288 needed for a first frame, so the warning names the
  // minimum length.
  EXPECT_FALSE(diarizer->enrollSpeaker(speak({{0, 0.075}}), std::nullopt, std::nullopt, false));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Failed to enroll speaker (no name): not enough audio was provided. Please provide at "
                            "least 0.29 seconds of speech."});

  log.sink().clear();
  // One second is long enough to produce frames, but no slot is active in them.
  EXPECT_FALSE(diarizer->enrollSpeaker(speak({{-1, 1.0}}), std::nullopt, "Ann", false));
  EXPECT_EQ(warnings(), std::vector<std::string>{"Failed to enroll speaker named 'Ann' because no speech detected"});
}

TEST_F(LSEENDDiarizerTests, EnrolmentNamesTheSpeakingSlot) {
  const auto diarizer = ready();
  // The clip is 0.3 s of silence and 1.0 s of voice, which makes the 10400 samples at 8000 Hz in
  // the log line below.
  const auto ann = diarizer->enrollSpeaker(clip(0), 8000.0, "Ann", false);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->index(), speakerOfVoice(0));
  EXPECT_EQ(ann->name(), "Ann");
  // Enrolment keeps the speaker but drops the segments and frames it produced, so the session
  // itself begins empty.
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
  EXPECT_EQ(diarizer->timeline()->speakers().size(), 1u);
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_TRUE(log.sink().contains("Enrolled speaker named 'Ann' with 10400 samples (1.3s), visible offset=11"));

  // The same voice under another name.
  log.sink().clear();
  // The voice lands in a slot that already has a name; without permission to overwrite, the call
  // fails and leaves that name alone.
  EXPECT_FALSE(diarizer->enrollSpeaker(clip(0), std::nullopt, "Bea", false));
  EXPECT_EQ(warnings(), std::vector<std::string>{"Failed to enroll speaker named 'Bea': diarizer matched existing "
                                                 "speaker 'Ann' at index 0 and overwritingAssignedSpeakerName=false"});
  EXPECT_EQ(ann->name(), "Ann");
  const auto bea = diarizer->enrollSpeaker(clip(0), std::nullopt, "Bea", true);
  ASSERT_TRUE(bea);
  EXPECT_EQ(bea->name(), "Bea");
  EXPECT_TRUE(log.sink().contains("Newly-enrolled speaker named 'Bea' will overwrite the old one named Ann at index 0"));

  // A second voice; afterwards only known speakers remain and frames count from 0.
  const auto cal = diarizer->enrollSpeaker(clip(1), std::nullopt, "Cal", false);
  ASSERT_TRUE(cal);
  EXPECT_EQ(cal->index(), speakerOfVoice(1));
  EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);
  const auto update = diarizer->process(speak({{1, 0.5}}), std::nullopt);
  ASSERT_TRUE(update);
  // Frames from the three successful enrolments do not count towards the session.
  EXPECT_EQ(update->chunkResult.startFrame, 0);

  // Without a name the matched slot loses its name.
  diarizer->finalizeSession();
  const auto unnamed = diarizer->enrollSpeaker(clip(1), std::nullopt, std::nullopt, true);
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(unnamed->name());

  // Unlike finalizing, a reset also forgets the enrolled speakers.
  diarizer->reset();
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST_F(LSEENDDiarizerTests, WholeRecordingsAfterEnrolment) {
  const auto diarizer = ready();
  ASSERT_TRUE(diarizer->enrollSpeaker(clip(0), std::nullopt, "Ann", false));
  // Nothing streamed since: the enrolled speaker and its stream are kept.
  // The run continues the enrolment stream, so its frames follow the enrolment's last ones.
  diarizer->processComplete(speak(conversation()), std::nullopt, std::nullopt, true, {});
  auto speakers = diarizer->timeline()->speakers();
  ASSERT_TRUE(speakers.count(0));
  EXPECT_EQ(speakers.at(0)->name(), "Ann");
  // Slot 2 was not enrolled, so its segments can come only from the recording.
  ASSERT_TRUE(speakers.count(2));
  EXPECT_TRUE(speakers.at(2)->hasSegments());

  // After streaming, everything is dropped.
  ASSERT_TRUE(diarizer->enrollSpeaker(clip(0), std::nullopt, "Ann", true));
  // This half second of streaming is what makes the next whole-recording run start afresh instead
  // of keeping Ann.
  diarizer->process(speak({{1, 0.5}}), std::nullopt);
  diarizer->processComplete(speak(conversation()), std::nullopt, std::nullopt, true, {});
  speakers = diarizer->timeline()->speakers();
  for (const auto& [index, speaker] : speakers) {
    ASSERT_TRUE(speaker);
    EXPECT_FALSE(speaker->name()) << index;
  }
  // The turns are back at their own times, since no enrolment frames come before them in the new
  // stream.
  expectConversation(finalizedSpans(*diarizer->timeline()));
}

TEST_F(LSEENDDiarizerTests, ANewStreamAfterEnrolmentStartsAtFrameZero) {
  const auto diarizer = ready();
  ASSERT_TRUE(diarizer->enrollSpeaker(clip(0), std::nullopt, "Ann", false));
  // Ends the enrolment stream, so the audio below has to open a new one.
  diarizer->finalizeSession();

  const auto audio = speak({{1, 2.0}});
  const auto first = diarizer->process(std::span<const float>(audio).first(8000), std::nullopt);
  ASSERT_TRUE(first);
  const auto second = diarizer->process(std::span<const float>(audio).subspan(8000), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->chunkResult.startFrame, 0);
  // The pieces must join without gap or overlap: the second starts at the number of frames the
  // first one finalized.
  EXPECT_EQ(second->chunkResult.startFrame, first->chunkResult.finalizedFrameCount);

  // The same after a whole-recording run that used and dropped the enrolment stream.
  const auto again = ready();
  ASSERT_TRUE(again->enrollSpeaker(clip(0), std::nullopt, "Ann", false));
  again->processComplete(speak({{0, 0.5}}), std::nullopt, true, true, {});
  const auto next = again->process(std::span<const float>(audio).first(8000), std::nullopt);
  const auto after = again->process(std::span<const float>(audio).subspan(8000), std::nullopt);
  // Both results are dereferenced next, so a missing one has to stop the test here.
  ASSERT_TRUE(next && after);
  EXPECT_EQ(after->chunkResult.startFrame, next->chunkResult.finalizedFrameCount);
}

}  // namespace
}  // namespace sonmark::testing::lseend
