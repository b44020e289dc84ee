/*
 * Drives the windowed transcription manager end to end on a small fixture bundle: synthetic speech
 * goes in, and the text, end marks, token counts and error messages are compared with fixed
 * expectations. A test that needs models writes the bundle and then loads it; tests of limits and
 * broken models rewrite the manifest, the tokenizer or a model package in between. Such an edit
 * takes effect at the next load, so the order write, load, transcribe matters. The numbers follow
 * from the fixture's scale of 1600 samples, 50 frames and 10 audio tokens per second.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GranitePlusAsrManager.h"
#include "Sonmark/ASR/Granite/GranitePlusPromptBuilder.h"
#include "Sonmark/ASR/Granite/GranitePlusTimestampParser.h"
#include "Sonmark/ASR/Granite/GraniteTokenizer.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"
#include "Support/Fixtures/ASR/GranitePlusFixtures.h"
#include "Support/WavFile.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace granite = testing::granite;
namespace plus = testing::granite::plus;
using Task = GranitePlusTask;

// Five words over 8.5 s: two windows, [0, 7) and [2, 8.5); yellow, green and blue lie in both.
const std::vector<granite::SpokenWord> kRecording = {{1, 0.5}, {2, 2.5}, {3, 4.0}, {4, 5.5}, {5, 7.5}};
constexpr double kRecordingSeconds = 8.5;
const std::string kRecordingText = "orange yellow green blue indigo";
// Marks count centiseconds from the start of the recording to a word's end. A word ends 0.3 s
// after its start in kRecording: orange starts at 0.5 s and is marked 80, indigo starts at 7.5 s
// and is marked 780.
const std::string kRecordingTimed = "orange [T:80] yellow [T:280] green [T:430] blue [T:580] indigo [T:780]";

class GranitePlusAsrManagerTest : public testing::HubTest {
 protected:
  fs::path bundle() const { return environment.root() / "plus"; }
  void writeBundle() const { plus::writeBundle(bundle()); }
  // Starts from the unchanged fixture manifest at each call, so two calls do not add up: the
  // second file replaces the first. The folder must exist, so writeBundle() comes first. The
  // stream is a temporary that closes at the end of the statement, so a load that follows reads
  // the whole text.
  void writeManifest(const std::function<void(nlohmann::json&)>& change) const {
    auto json = plus::manifest().toJson();
    change(json);
    std::ofstream(bundle() / GranitePlusAsrModels::manifestFile, std::ios::trunc) << json.dump();
  }
  // A loaded manager on the fixture bundle, after `change` of its files.
  GranitePlusAsrManager& loaded() {
    // Loads into the same manager even when it already holds a bundle, which is how a test picks
    // up a changed file.
    manager.loadModels(bundle(), MLComputeUnits::cpuOnly);
    return manager;
  }
  std::string failure(const std::vector<float>& samples, Task task = Task::asr, int64_t maxNewTokens = 100) {
    return testing::errorText<GraniteAsrError>([&] { manager.transcribeDetailed(samples, task, maxNewTokens); });
  }
  // The prompt ids of a full window (70 audio tokens).
  int64_t fullWindowPromptLength(Task task) const {
    // Reads the tokenizer from the bundle as it stands, so the bundle must be written before this
    // call. Counting real prompt ids keeps the limits built on this number right when the prompt's
    // wording changes.
    const GraniteTokenizer tokenizer(bundle());
    return static_cast<int64_t>(tokenizer.encode(GranitePlusPromptBuilder::prompt(task, 70), false).size());
  }
  // Leaves the sample rate at the default of granite::speak; the WAV test passes 44100 to that
  // function itself.
  static std::vector<float> speak(const std::vector<granite::SpokenWord>& words, double seconds) {
    return granite::speak(words, seconds);
  }

  // GoogleTest builds a new fixture object for each test, so a test starts with no models loaded
  // and no arrays cached by another test.
  GranitePlusAsrManager manager;
};

// With 7 s windows and 5 s of overlap the second window starts at 2 s. Both windows hold four
// words, and the merge has to drop the second copies of yellow, green and blue.
TEST_F(GranitePlusAsrManagerTest, TwoWindowsMergeWithoutADoubledWord) {
  writeBundle();
  loaded();
  EXPECT_TRUE(log.sink().contains("Granite Plus ASR models loaded"));
  const auto audio = speak(kRecording, kRecordingSeconds);
  const auto result = manager.transcribeDetailed(audio, Task::asr, 100);
  EXPECT_EQ(result.text, kRecordingText);
  EXPECT_EQ(result.rawText, kRecordingText);
  EXPECT_EQ(result.task, Task::asr);
  EXPECT_EQ(result.chunkCount, 2);
  EXPECT_EQ(result.windowSeconds, 7);
  EXPECT_EQ(result.overlapSeconds, 5.0);
  // Counted per window before the merge, 4 + 4, although the merged text has five words. The
  // end-of-sequence token is not part of the count.
  EXPECT_EQ(result.generatedTokens, 8);
  EXPECT_TRUE(result.stoppedOnEOS);
  EXPECT_DOUBLE_EQ(result.durationSeconds, 8.5);
  EXPECT_GE(result.elapsedSeconds, 0.0);
  // Divides the elapsed time of this same result by the audio length, so the check holds at any
  // machine speed.
  EXPECT_DOUBLE_EQ(result.realTimeFactor, result.elapsedSeconds / 8.5);
  EXPECT_EQ(manager.transcribe(audio, Task::asr, 100), kRecordingText);
}

TEST_F(GranitePlusAsrManagerTest, TimestampsAreInTheWholeRecordingAndKeptOnce) {
  writeBundle();
  loaded();
  const auto result = manager.transcribeDetailed(speak(kRecording, kRecordingSeconds), Task::timestamp, 200);
  // A mark from the second window has to be moved by that window's start. Indigo ends 5.8 s into
  // the window that starts at 2 s, so 580 becomes 780; without the offset it would come before
  // blue's 580 or tie with it.
  EXPECT_EQ(result.rawText, kRecordingTimed);
  EXPECT_EQ(result.text, kRecordingText);
  EXPECT_EQ(result.task, Task::timestamp);
  EXPECT_EQ(result.chunkCount, 2);
  EXPECT_TRUE(result.stoppedOnEOS);
  // Window 1: four words of 1 + 4 + 2 tokens and "]"; window 2 the same.
  EXPECT_GT(result.generatedTokens, 8 * 4);
}

TEST_F(GranitePlusAsrManagerTest, AStereoWavAt44kHzGivesTheSame) {
  writeBundle();
  loaded();
  const fs::path wav = environment.root() / "recording.wav";
  // Word positions are in seconds, so this is the same recording at another rate. The two channels
  // must become one and the samples must be resampled before the windows are cut.
  testing::writeWav(wav, granite::speak(kRecording, kRecordingSeconds, 44100.0), 44100, 2, SF_FORMAT_PCM_16);
  const auto result = manager.transcribeDetailed(wav, Task::asr, 100);
  EXPECT_EQ(result.text, kRecordingText);
  EXPECT_EQ(result.chunkCount, 2);
  // In timestamp mode too, transcribe() returns the plain text; the marks remain available in
  // rawText.
  EXPECT_EQ(manager.transcribe(wav, Task::timestamp, 200), kRecordingText);
  // Resampling may move a word's end into the next 0.1 s row.
  const auto timed = GranitePlusTimestampParser::parse(manager.transcribeDetailed(wav, Task::timestamp, 200).rawText, 0);
  const auto expected = GranitePlusTimestampParser::parse(kRecordingTimed, 0);
  // Stops the test on a length mismatch, because the loop below indexes both lists.
  ASSERT_EQ(timed.size(), expected.size());
  for (std::size_t i = 0; i < timed.size(); ++i) {
    EXPECT_EQ(timed[i].text, expected[i].text);
    // The extra 1e-9 absorbs rounding when the two ends differ by exactly one row.
    EXPECT_NEAR(timed[i].endSeconds, expected[i].endSeconds, 0.1 + 1e-9);
  }
}

TEST_F(GranitePlusAsrManagerTest, ATailOfUpToOneSecondIsNotTranscribed) {
  writeBundle();
  loaded();
  // Violet sounds from 7.4 s to 7.7 s, outside the first window, so it shows up in the text only
  // if a second window is run.
  const std::vector<granite::SpokenWord> words = {{1, 1.0}, {6, 7.4, 0.3}};
  // At 8.0 s exactly 1 s follows the first window. That tail is left out and violet is lost, and
  // with a single window the reported overlap is 0.
  const auto exact = manager.transcribeDetailed(speak(words, 8.0), Task::asr, 100);
  EXPECT_EQ(exact.chunkCount, 1);
  EXPECT_EQ(exact.overlapSeconds, 0.0);
  EXPECT_EQ(exact.text, "orange");
  // 1/160 s is 10 samples at 1600 Hz. 12810 samples instead of 12800 are enough to bring in the
  // second window.
  const auto more = manager.transcribeDetailed(speak(words, 8.0 + 1.0 / 160.0), Task::asr, 100);
  EXPECT_EQ(more.chunkCount, 2);
  EXPECT_EQ(more.overlapSeconds, 5.0);
  EXPECT_EQ(more.text, "orange violet");

  const auto shortAudio = manager.transcribeDetailed(speak({{2, 0.5}}, 3.0), Task::asr, 100);
  EXPECT_EQ(shortAudio.chunkCount, 1);
  EXPECT_EQ(shortAudio.overlapSeconds, 0.0);
  EXPECT_EQ(shortAudio.text, "yellow");
  // A recording of exactly one window length needs no second window.
  EXPECT_EQ(manager.transcribeDetailed(speak({{2, 0.5}}, 7.0), Task::asr, 100).chunkCount, 1);
}

TEST_F(GranitePlusAsrManagerTest, BudgetsAndTheEndOfSequence) {
  writeBundle();
  loaded();
  const auto audio = speak({{1, 0.5}, {2, 2.0}, {3, 3.5}, {4, 5.0}}, 7.0);
  for (const Task task : {Task::asr, Task::timestamp}) {
    // With a budget of zero the decoder never gets to its end-of-sequence token, so the flag stays
    // false although nothing was cut off in the text.
    const auto none = manager.transcribeDetailed(audio, task, 0);
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.rawText, "");
    EXPECT_EQ(none.generatedTokens, 0);
    EXPECT_FALSE(none.stoppedOnEOS);
  }
  const auto three = manager.transcribeDetailed(audio, Task::asr, 3);
  EXPECT_EQ(three.text, "orange yellow green");
  EXPECT_EQ(three.generatedTokens, 3);
  EXPECT_FALSE(three.stoppedOnEOS);
  // A negative budget acts like zero and raises no error.
  EXPECT_EQ(manager.transcribeDetailed(audio, Task::asr, -5).generatedTokens, 0);

  // 11200 samples are 7 s of silence. The model ends at once, so the token count is 0 as with a
  // zero budget, but here stoppedOnEOS is true; the flag is what tells the two apart.
  const auto silence = manager.transcribeDetailed(std::vector<float>(11200, 0.0f), Task::timestamp, 100);
  EXPECT_EQ(silence.text, "");
  EXPECT_EQ(silence.rawText, "");
  EXPECT_EQ(silence.generatedTokens, 0);
  EXPECT_TRUE(silence.stoppedOnEOS);

  // The sequence capacity leaves room for three tokens after the prompt.
  const int64_t prompt = fullWindowPromptLength(Task::asr);
  // The prompt and the generated tokens share max_sequence_length. The budget of 100 is therefore
  // cut to the 3 places left, and the result looks like a run that used up its budget.
  writeManifest([&](nlohmann::json& json) { json["max_sequence_length"] = prompt + 3; });
  loaded();
  const auto capped = manager.transcribeDetailed(audio, Task::asr, 100);
  EXPECT_EQ(capped.text, "orange yellow green");
  EXPECT_FALSE(capped.stoppedOnEOS);
  // A prompt that fills the whole sequence gives an empty result, not an error.
  writeManifest([&](nlohmann::json& json) { json["max_sequence_length"] = prompt; });
  loaded();
  EXPECT_EQ(manager.transcribeDetailed(audio, Task::asr, 100).generatedTokens, 0);
}

TEST_F(GranitePlusAsrManagerTest, PromptLengthIsBoundedByTheQueryLength) {
  writeBundle();
  const auto audio = speak({{1, 0.5}}, 7.0);
  const int64_t prompt = fullWindowPromptLength(Task::timestamp);
  // The limit is inclusive: a prompt of exactly max_query_length ids is accepted, and one id more
  // is refused with the prompt's length in the message.
  writeManifest([&](nlohmann::json& json) { json["max_query_length"] = prompt; });
  loaded();
  EXPECT_EQ(manager.transcribe(audio, Task::timestamp, 100), "orange");
  writeManifest([&](nlohmann::json& json) { json["max_query_length"] = prompt - 1; });
  loaded();
  EXPECT_EQ(failure(audio, Task::timestamp),
            "Invalid Granite model output: Granite Plus prompt has " + std::to_string(prompt) + " tokens");
}

TEST_F(GranitePlusAsrManagerTest, AudioTokenCounts) {
  struct Case {
    int64_t frames, cap, expected;
  };
  // The table fits three tokens for each started block of 15 frames, then at least 1 and at most
  // the cap. 16 frames start two blocks and give 6, 345 frames are 23 blocks and give 69, and 350
  // frames would give 72 but are capped at 70.
  for (const auto& c : std::vector<Case>{{0, 70, 1}, {1, 70, 3}, {15, 70, 3}, {16, 70, 6}, {350, 70, 70}, {345, 70, 69},
                                         {16, 4, 4}}) {
    EXPECT_EQ(GranitePlusAsrManager::audioTokenCount(c.frames, c.cap), c.expected) << c.frames;
  }
}

TEST_F(GranitePlusAsrManagerTest, MasksAndPositionsAreCached) {
  // No models are loaded here; masks and positions depend on nothing but their two arguments. The
  // first is the number of new tokens, the second the number already processed.
  const auto mask = manager.causalMask(3, 0);
  EXPECT_EQ(mask->shape(), (std::vector<int64_t>{1, 1, 3, 3}));
  EXPECT_EQ(testing::floatValues(*mask),
            (std::vector<float>{0, -10000, -10000, 0, 0, -10000, 0, 0, 0}));
  // One new token after five earlier ones may look at all six positions, so its row has no blocked
  // entry.
  EXPECT_EQ(testing::floatValues(*manager.causalMask(1, 5)), std::vector<float>(6, 0.0f));
  EXPECT_EQ(manager.causalMask(2, 1)->shape(), (std::vector<int64_t>{1, 1, 2, 3}));
  // Rows are new tokens and columns are one past token plus two new ones. The first row blocks
  // just the last column, which lies in its future.
  EXPECT_EQ(testing::floatValues(*manager.causalMask(2, 1)), (std::vector<float>{0, 0, -10000, 0, 0, 0}));
  // Compares the pointers: a repeated request returns the same array, so callers share it and must
  // not write to it.
  EXPECT_EQ(manager.causalMask(3, 0), mask);

  const auto positions = manager.positionIDs(57, 1);
  EXPECT_EQ(positions->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(positions->shape(), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(positions->int32Pointer()[0], 57);
  EXPECT_EQ(manager.positionIDs(57, 1), positions);
  // Pairs that a key of start × 4096 + count would confuse stay apart.
  const auto wide = manager.positionIDs(0, 4097);
  // Both pairs would give 4097 under such a key: 0 × 4096 + 4097 and 1 × 4096 + 1. The second
  // request would then get an array of the wrong length.
  const auto next = manager.positionIDs(1, 1);
  EXPECT_NE(wide, next);
  EXPECT_EQ(wide->shape(), (std::vector<int64_t>{1, 4097}));
  EXPECT_EQ(next->int32Pointer()[0], 1);
}

TEST_F(GranitePlusAsrManagerTest, ATokenizerThatSplitsThePlaceholderFailsBeforeTheEmbeddingModel) {
  writeBundle();
  auto tokenizer = granite::tokenizerJson();
  // Without this entry the placeholder no longer becomes a single id, so the ids counted in the
  // prompt cannot match the number of audio tokens.
  tokenizer["added_tokens"].erase(0);
  std::ofstream(bundle() / "tokenizer.json", std::ios::trunc) << tokenizer.dump();
  // An embedding model that would refuse every call it were given.
  auto refusing = plus::tokenEmbeddingModel();
  refusing.description.inputs[0].name = "token_ids";
  // Both names have nine characters. Renaming the input in the description and in the source keeps
  // the model loadable while a call with input_ids would fail, so the error expected below shows
  // that the count is checked first.
  refusing.source.replace(refusing.source.find("input_ids"), 9, "token_ids");
  writeModelPackage(bundle(), refusing);
  loaded();
  EXPECT_EQ(failure(speak({{1, 0.5}}, 3.0)), "Invalid Granite model output: Granite Plus prompt/audio token count mismatch");
}

TEST_F(GranitePlusAsrManagerTest, OutputsOfOtherElementTypesAreConverted) {
  writeBundle();
  const auto manifest = plus::manifest();
  auto audioModel = plus::audioModel(manifest.windows.at("7s"));
  // Changes the declared element type and keeps the shape. Reading these values as float32 without
  // a conversion would give wrong numbers and so another text.
  audioModel.description.outputs[0] = testing::arrayFeature("audio_embeds", MLMultiArrayDataType::float16, {1, 70, 16});
  writeModelPackage(bundle(), audioModel);
  // ML programs give no float64 outputs: there the embeddings stay float32.
  if (!testing::fixturesAreMLPrograms()) {
    auto embedding = plus::tokenEmbeddingModel();
    embedding.description.outputs[0] = testing::arrayFeature("inputs_embeds", MLMultiArrayDataType::float64, {1, 1, 16},
                                                    testing::sizeRanges({{1, 1}, {1, 4096}, {16, 16}}));
    writeModelPackage(bundle(), embedding);
  }
  auto language = plus::languageModel();
  language.description.outputs[0] = testing::arrayFeature("logits", MLMultiArrayDataType::float16, {1, 1, plus::kVocabulary});
  writeModelPackage(bundle(), language);
  loaded();
  EXPECT_EQ(manager.transcribe(speak(kRecording, kRecordingSeconds), Task::asr, 100), kRecordingText);
}

TEST_F(GranitePlusAsrManagerTest, ShortOrEmptyOutputsAreReported) {
  writeBundle();
  const auto manifest = plus::manifest();
  const auto audio = speak({{1, 0.5}}, 7.0);
  // Ten audio rows for a prompt of seventy placeholders. Each broken network is described as it
  // is, as a compiled program would be.
  auto fewRows = plus::audioModel(manifest.windows.at("7s"));
  // If the fixture's source no longer holds this text, find() returns npos and replace() throws,
  // so the test cannot pass with an unbroken model.
  fewRows.source.replace(fewRows.source.find("embeds.unsqueeze(0)"), 19, "embeds[:10].unsqueeze(0)");
  fewRows.description.outputs[0].multiArrayConstraint->shape[1] = 10;
  writeModelPackage(bundle(), fewRows);
  loaded();
  EXPECT_EQ(failure(audio), "Invalid Granite model output: Granite Plus audio embedding overflow");

  // Puts the intact files back, so that one network at a time is broken.
  writeBundle();
  auto shortEmbeddings = plus::tokenEmbeddingModel();
  // Returns one row however many ids go in. The prompt is longer than that, so the shape check
  // must refuse the output before its rows are used.
  shortEmbeddings.source.replace(shortEmbeddings.source.find(".unsqueeze(0)"), 13, "[:1].unsqueeze(0)");
  writeModelPackage(bundle(), shortEmbeddings);
  GranitePlusAsrManager other;
  other.loadModels(bundle(), MLComputeUnits::cpuOnly);
  // rfind with position 0 tests for a prefix; the message goes on with the expected row count,
  // which depends on the prompt.
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { other.transcribe(audio, Task::asr, 10); }).rfind(
                "Invalid Granite model output: inputs_embeds has shape [1, 1, 16], expected [1, ", 0),
            0u);

  writeBundle();
  auto noLogits = plus::languageModel();
  const std::string oneHot = "(torch.arange(" + std::to_string(plus::kVocabulary) + ") == token).float().reshape([1, 1, ";
  // The model still runs but returns an array without elements, so there is no value from which to
  // choose a token.
  noLogits.source.replace(noLogits.source.find(oneHot), oneHot.size(), "torch.zeros([1, 0, ");
  noLogits.description.outputs[0].multiArrayConstraint->shape[1] = 0;
  writeModelPackage(bundle(), noLogits);
  GranitePlusAsrManager third;
  third.loadModels(bundle(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { third.transcribe(audio, Task::asr, 10); }),
            "Invalid Granite model output: Empty logits");
}

TEST_F(GranitePlusAsrManagerTest, ErrorsInTheirOrder) {
  const fs::path missingFile = environment.root() / "absent.wav";
  // The samples are empty as well, but missing models are reported first. The same holds for the
  // absent file below, which is not reported as missing.
  EXPECT_EQ(failure({}), "Invalid Granite model output: Granite Plus models are not loaded");
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { manager.transcribe(missingFile, Task::asr, 10); }),
            "Invalid Granite model output: Granite Plus models are not loaded");
  writeBundle();
  loaded();
  EXPECT_EQ(failure({}), "Invalid Granite audio: Audio is empty");
  EXPECT_THROW(manager.transcribe(missingFile, Task::asr, 10), std::exception);

  // A failed load keeps the loaded bundle.
  writeManifest([](nlohmann::json& json) { json["default_window_seconds"] = 9; });
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { loaded(); }),
            "Required Granite CoreML model not found: Granite Plus window 9s");
  // Still answers with the 7 s window, so loadModels() must replace its state after the new bundle
  // has loaded completely.
  EXPECT_EQ(manager.transcribe(speak({{3, 0.5}}, 3.0), Task::asr, 10), "green");

  // A window no longer than the overlap.
  writeManifest([](nlohmann::json& json) {
    // Window entries are found by the key "<seconds>s", so the default and the entry have to
    // change together. The 5 s window equals the overlap, which would leave a step of zero between
    // windows.
    json["default_window_seconds"] = 5;
    json["windows"]["5s"] = json["windows"]["7s"];
    json["windows"]["5s"]["seconds"] = 5;
  });
  loaded();
  // Refused although 3 s of audio would fit into a single window.
  EXPECT_EQ(failure(speak({{3, 0.5}}, 3.0)), "Invalid Granite audio: Overlap must be smaller than window");
  // Empty audio is reported before the window and overlap are compared.
  EXPECT_EQ(failure({}), "Invalid Granite audio: Audio is empty");
}

}  // namespace
}  // namespace sonmark
