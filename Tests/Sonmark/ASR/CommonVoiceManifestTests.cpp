/*
 * Checks how CommonVoiceManifest::loadSamples finds the TSV of a split below a folder and turns
 * its rows into samples. Each test writes small files into its own temporary directory, loads them
 * with a split and optional language and variant filters, then compares the samples or the error
 * text. The tests follow the loader's path: choosing the file, reading the header, filtering rows,
 * resolving clip paths, and finally the failures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/CommonVoiceManifest.h"
#include "Sonmark/Platform/PlatformError.h"
#include "Support/TestEnvironment.h"

using sonmark::ASRError;
using sonmark::CommonVoiceManifest;
using sonmark::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the line ends and raw bytes just as the tests spell them. The temporary stream
// closes at the end of the statement, so the text is on disk before loadSamples reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kSimple = "path\tsentence\nclip1.mp3\thello\n";

// The processingFailed message of the error thrown by `body`.
template <class F>
std::string failureMessage(F&& body) {
  // An exception of another type passes through and fails the test. A body that throws nothing is
  // recorded as a failure too, and the empty text returned then matches no expected message.
  try {
    body();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    return error.message();
  }
  ADD_FAILURE() << "no ASRError";
  return {};
}

}  // namespace

// The file directly in the folder wins although the language is given and a folder named after it
// has its own manifest.
TEST(CommonVoiceManifest, DirectCandidatesComeBeforeTheSearch) {
  TemporaryDirectory dir;
  write(dir.path() / "test.tsv", kSimple);
  write(dir.path() / "en" / "test.tsv", "path\tsentence\nother.mp3\tthere\n");
  const auto samples = CommonVoiceManifest::loadSamples(dir.path(), "test", "en");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].sampleId, "clip1");
}

TEST(CommonVoiceManifest, SearchPrefersTheLanguageThenTheShortestPath) {
  TemporaryDirectory dir;
  write(dir.path() / "en" / "deep" / "folder" / "test.tsv", "path\tsentence\nenglish.mp3\tyes\n");
  write(dir.path() / "x" / "test.tsv", "path\tsentence\nshort.mp3\tyes\n");
  write(dir.path() / ".hidden" / "test.tsv", "path\tsentence\nhidden.mp3\tyes\n");
  // The language outranks length: the English file lies three folders deep and still beats
  // x/test.tsv. With no language, or an empty one, the shortest path decides.
  EXPECT_EQ(CommonVoiceManifest::loadSamples(dir.path(), "test", "en")[0].sampleId, "english");
  EXPECT_EQ(CommonVoiceManifest::loadSamples(dir.path(), "test")[0].sampleId, "short");
  EXPECT_EQ(CommonVoiceManifest::loadSamples(dir.path(), "test", "")[0].sampleId, "short");
}

TEST(CommonVoiceManifest, EqualLengthMatchesKeepEnumerationOrder) {
  TemporaryDirectory dir;
  write(dir.path() / "aa" / "dev.tsv", "path\tsentence\nfrom_aa.mp3\tyes\n");
  write(dir.path() / "bb" / "dev.tsv", "path\tsentence\nfrom_bb.mp3\tyes\n");
  std::string first;
  // Directory order is not specified, so the expected winner can't be written down. The test walks
  // the folder itself and takes the first match it meets.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename() == "dev.tsv") {
      first = entry.path().parent_path().filename().string();
      break;
    }
  }
  EXPECT_EQ(CommonVoiceManifest::loadSamples(dir.path(), "dev")[0].sampleId, "from_" + first);
}

// The byte order mark must be removed before the header is matched, or the first column would not
// be found as a path column. Matching ignores case, while metadata keeps the header's spelling and
// the untrimmed field; the transcript is trimmed.
TEST(CommonVoiceManifest, ReadsColumnsByNameAndKeepsRawMetadata) {
  TemporaryDirectory dir;
  write(dir.path() / "test.tsv",
        "\xEF\xBB\xBFPath\taudio\tSentence\tLocale\n"
        "clip1.mp3\tignored.wav\t hello \ten-US\n");
  const auto samples = CommonVoiceManifest::loadSamples(dir.path(), "test");
  ASSERT_EQ(samples.size(), 1u);
  const auto& s = samples[0];
  EXPECT_EQ(s.sampleId, "clip1");
  EXPECT_EQ(s.transcript, "hello");
  EXPECT_EQ(s.relativePath, "clip1.mp3");
  // The clip does not exist on disk; its path is still formed, next to the manifest.
  EXPECT_EQ(s.audioPath, dir.path() / "clip1.mp3");
  const std::map<std::string, std::string> metadata = {
      {"Path", "clip1.mp3"}, {"audio", "ignored.wav"}, {"Sentence", " hello "}, {"Locale", "en-US"}};
  EXPECT_EQ(s.metadata, metadata);
}

// The choice between path columns goes by name, not position. The header also shows that "text" is
// accepted for the sentence.
TEST(CommonVoiceManifest, PathColumnWinsOverAnEarlierAudioColumn) {
  TemporaryDirectory dir;
  write(dir.path() / "test.tsv", "audio\ttext\tpath\na.wav\thi\tb.wav\n");
  EXPECT_EQ(CommonVoiceManifest::loadSamples(dir.path(), "test")[0].relativePath, "b.wav");
}

TEST(CommonVoiceManifest, VariantFilterMatchesVariantColumnsCaseInsensitively) {
  TemporaryDirectory dir;
  write(dir.path() / "test.tsv", "path\tsentence\tlocale\nus.mp3\tone\ten-US\nfr.mp3\ttwo\tfr\n");
  // The filter is trimmed and compared without case, and it need not equal the whole value: " EN "
  // keeps en-US and drops fr.
  const auto samples = CommonVoiceManifest::loadSamples(dir.path(), "test", std::nullopt, " EN ");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].sampleId, "us");

  // This manifest has no variant column. A filter then drops every row instead of being ignored,
  // and the load fails for want of samples.
  write(dir.path() / "plain" / "test.tsv", kSimple);
  EXPECT_EQ(failureMessage([&] {
              CommonVoiceManifest::loadSamples(dir.path() / "plain", "test", std::nullopt, "en");
            }),
            "Common Voice manifest has no usable samples: " + (dir.path() / "plain" / "test.tsv").string());
}

TEST(CommonVoiceManifest, ResolvesClipsAbsoluteAndNestedPaths) {
  TemporaryDirectory dir;
  // An empty file will do, because its existence is what moves a bare name into clips. A bare name
  // not found there resolves beside the manifest, a nested one is joined to the manifest's folder,
  // and an absolute one is kept.
  write(dir.path() / "clips" / "inclips.mp3", "");
  write(dir.path() / "test.tsv",
        "path\tsentence\n"
        "inclips.mp3\ta\n"
        "beside.mp3\tb\n"
        "sub/clip.mp3\tc\n"
        "/abs/where.mp3\td\n");
  const auto samples = CommonVoiceManifest::loadSamples(dir.path(), "test");
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].audioPath, dir.path() / "clips" / "inclips.mp3");
  EXPECT_EQ(samples[1].audioPath, dir.path() / "beside.mp3");
  EXPECT_EQ(samples[2].audioPath, dir.path() / "sub/clip.mp3");
  EXPECT_EQ(samples[3].audioPath, fs::path("/abs/where.mp3"));
}

// The carriage return must be cut from the header line. If it stayed on the last column name,
// looking up "client" below would throw.
TEST(CommonVoiceManifest, CarriageReturnsAndEmptyLinesAreNoRows) {
  TemporaryDirectory dir;
  write(dir.path() / "test.tsv",
        "path\tsentence\tclient\r\n"
        "\n"
        "   \n"
        "first.mp3\tfirst\n"
        "short.mp3\tsecond\n");
  const auto samples = CommonVoiceManifest::loadSamples(dir.path(), "test");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].transcript, "first");
  // Missing trailing fields are padded with empty values.
  EXPECT_EQ(samples[1].metadata.at("client"), "");
}

// The blank line is row 1: empty lines are not counted, blank ones are.
TEST(CommonVoiceManifest, NamelessClipGetsItsRowNumber) {
  TemporaryDirectory dir;
  // "sub/" ends in a slash and so has no file name to serve as an id; the row number stands in for
  // it.
  write(dir.path() / "test.tsv", "path\tsentence\n\n  \nsub/\tfirst\n");
  const auto samples = CommonVoiceManifest::loadSamples(dir.path(), "test");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].sampleId, "common_voice_2");
}

// The manifest is rewritten between the checks and load reads it afresh each time. The messages
// follow the stages of loading: scanning the folder, finding the file, its header, the path
// column, the sentence column and the rows.
TEST(CommonVoiceManifest, FailureMessages) {
  TemporaryDirectory dir;
  const auto manifest = dir.path() / "test.tsv";
  const auto load = [&] { CommonVoiceManifest::loadSamples(dir.path(), "test"); };

  EXPECT_EQ(failureMessage([&] { CommonVoiceManifest::loadSamples(dir.path() / "missing", "test"); }),
            "Unable to scan Common Voice directory: " + (dir.path() / "missing").string());
  EXPECT_EQ(failureMessage(load), "No Common Voice test.tsv found under " + dir.path().string());

  // Line ends alone give no header, which is a different error from a header without rows.
  write(manifest, "\n\r\n");
  EXPECT_EQ(failureMessage(load), "Common Voice manifest is empty: " + manifest.string());
  write(manifest, "file\tsentence\na\tb\n");
  EXPECT_EQ(failureMessage(load), "Common Voice manifest missing path column: " + manifest.string());
  write(manifest, "path\twords\na\tb\n");
  EXPECT_EQ(failureMessage(load),
            "Common Voice manifest missing sentence/text column: " + manifest.string());
  write(manifest, "path\tsentence\n");
  EXPECT_EQ(failureMessage(load), "Common Voice manifest has no usable samples: " + manifest.string());
  // A sample needs both a path and a sentence: the first row is blank in both fields, the second
  // lacks the sentence.
  write(manifest, "path\tsentence\n \t \na.mp3\t\n");
  EXPECT_EQ(failureMessage(load), "Common Voice manifest has no usable samples: " + manifest.string());

  // These bytes are not valid UTF-8. The error is a PlatformException, not an ASRError, so
  // failureMessage would not catch it.
  write(manifest, "path\tsentence\n\xFF\xFE\tbad\n");
  EXPECT_THROW(load(), sonmark::PlatformException);
}
