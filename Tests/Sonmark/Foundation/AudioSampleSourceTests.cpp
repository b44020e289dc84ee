/*
 * Exercises two sources of float samples, one over an array and one over a converted file on disk.
 * writeWav builds the inputs byte by byte, the factory turns them into a raw float file in the
 * temporary folder, and the checks read back samples, file properties, errors and log text.
 * rawFiles tells whether a failed conversion left something behind. The factory tests create their
 * ScopedTestEnvironment first because the input paths come from its root, and they remove
 * successful results through cleanup().
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/Foundation/StreamingAudioSampleSource.h"
#include "Sonmark/Platform/Folders.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using sonmark::testing::ScopedLogCapture;
using sonmark::testing::ScopedTestEnvironment;

namespace {

// Emits the low byte first, whatever the host's byte order: 48000 (0xBB80) in 4 bytes becomes 80
// BB 00 00. `bytes` must not exceed 4, since shifting a 32-bit value by 32 or more is undefined.
void putLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// 16-bit PCM WAV with `frames` frames of a sine in every channel.
void writeWav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
              std::uint32_t frames) {
  // Two bytes per sample: 144000 stereo frames give 576000 data bytes. The product is 32-bit, so
  // it has to stay below 4 GiB.
  const std::uint32_t dataBytes = frames * channels * 2;
  std::string bytes = "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file, so a 44-byte header contributes 36.
  putLE(bytes, 36 + dataBytes, 4);
  bytes += "WAVEfmt ";
  putLE(bytes, 16, 4);
  putLE(bytes, 1, 2);
  putLE(bytes, channels, 2);
  putLE(bytes, rate, 4);
  putLE(bytes, rate * channels * 2, 4);
  putLE(bytes, channels * 2, 2);
  putLE(bytes, 16, 2);
  bytes += "data";
  putLE(bytes, dataBytes, 4);
  bytes.reserve(bytes.size() + dataBytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The cast drops the fraction toward zero, which SameRateKeepsEverySample repeats to predict a
    // sample exactly.
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c) putLE(bytes, static_cast<std::uint16_t>(v), 2);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so callers can open or truncate it at once.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Looks only at names that start with the prefix: rfind with position 0 can match nowhere else. An
// empty result therefore means no raw file is left in the current temporary folder, whichever test
// step made it.
std::vector<std::filesystem::path> rawFiles() {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(Folders::temporary())) {
    const auto name = entry.path().filename().string();
    if (name.rfind("sonmark-streaming-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

}  // namespace

// Pins down how out-of-range requests are cut. Offset 8 with count 5 finds only samples 8 and 9. A
// negative offset is moved to 0 without shortening the count, so -3 with count 4 still delivers 0,
// 1, 2, 3. Zero and negative counts copy nothing.
TEST(ArrayAudioSampleSource, CopiesTheRequestedRangeAndLeavesTheRestUntouched) {
  std::vector<float> samples(10);
  for (int i = 0; i < 10; ++i) samples[i] = static_cast<float>(i);
  const ArrayAudioSampleSource source(samples);
  EXPECT_EQ(source.sampleCount(), 10);

  struct Case {
    int64_t offset, count;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {8, 5, {8, 9, -1, -1, -1}},
      {10, 5, {-1, -1, -1, -1, -1}},
      {-3, 4, {0, 1, 2, 3, -1}},
      {2, 0, {-1, -1, -1, -1, -1}},
      {3, -2, {-1, -1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    // No sample is -1, so a slot still holding it was not written; zero would be mistaken for
    // sample 0.
    std::vector<float> destination(5, -1.0f);
    source.copySamples(destination.data(), c.offset, c.count);
    EXPECT_EQ(destination, c.expected) << "offset " << c.offset << " count " << c.count;
  }
  const ArrayAudioSampleSource empty({});
  std::vector<float> destination(2, -1.0f);
  empty.copySamples(destination.data(), 0, 2);
  EXPECT_EQ(destination, (std::vector<float>{-1, -1}));
}

// Three seconds of stereo at 48 kHz should come out as about 48000 mono samples. The tolerance of
// 64 leaves room for the resampler's behaviour at the ends of the clip.
TEST(StreamingAudioSourceFactory, ConvertsStereo48kToMono16kInAPrivateTemporaryFile) {
  ScopedTestEnvironment env;
  ScopedLogCapture logs;
  const auto input = env.root() / "stereo.wav";
  writeWav(input, 48000, 2, 48000 * 3);

  const auto result = StreamingAudioSourceFactory().makeDiskBackedSource(input, 16000);
  const auto& source = *result.source;
  EXPECT_GE(result.loadDuration, 0.0);
  EXPECT_NEAR(static_cast<double>(source.sampleCount()), 16000.0 * 3, 64);
  EXPECT_EQ(source.floatStride(), 4);

  const auto& file = source.fileURL();
  EXPECT_EQ(file.parent_path(), Folders::temporary());
  const auto name = file.filename().string();
  EXPECT_EQ(name.rfind("sonmark-streaming-", 0), 0u);
  // The prefix has 18 characters, so the whole name has 18 + 36 + 4 = 58.
  EXPECT_EQ(name.size(), std::string("sonmark-streaming-").size() + 36 + 4);
  EXPECT_EQ(name.substr(name.size() - 4), ".raw");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The file is bare floats with no header, so its size is exactly four bytes per sample.
  EXPECT_EQ(static_cast<int64_t>(info.st_size), source.sampleCount() * 4);

  // The mapped samples are the file's floats; the sine survives the conversion.
  std::vector<float> window(1600, 0.0f);
  // Starts one second in, clear of both ends of the clip. At 16 kHz, 1600 samples hold 44 periods
  // of the 440 Hz tone, enough to meet its peak of about 0.244.
  source.copySamples(window.data(), 16000, 1600);
  float peak = 0;
  for (float v : window) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 8000.0f / 32768.0f, 0.02f);

  EXPECT_TRUE(logs.sink().contains("Streaming conversion 48000.0Hz×2ch → 16000.0Hz×1ch"));
  EXPECT_TRUE(logs.sink().contains("Streaming audio total samples=" + std::to_string(source.sampleCount())));

  source.cleanup();
  EXPECT_FALSE(std::filesystem::exists(file));
  source.cleanup();  // a second removal is harmless
  // The mapping stays readable after the file is gone.
  source.copySamples(window.data(), 0, 10);
}

// A header with no frames is valid input, not an error: the raw file is still created, the count
// is 0, and a read leaves the destination alone.
TEST(StreamingAudioSourceFactory, EmptyFileGivesAnEmptySource) {
  ScopedTestEnvironment env;
  const auto input = env.root() / "empty.wav";
  writeWav(input, 16000, 1, 0);
  const auto result = StreamingAudioSourceFactory().makeDiskBackedSource(input, 16000);
  EXPECT_EQ(result.source->sampleCount(), 0);
  EXPECT_GE(result.loadDuration, 0.0);
  EXPECT_TRUE(std::filesystem::exists(result.source->fileURL()));
  float sentinel = -1;
  result.source->copySamples(&sentinel, 0, 1);
  EXPECT_EQ(sentinel, -1);
  result.source->cleanup();
}

// With equal rates the count must match exactly, unlike the resampled case.
TEST(StreamingAudioSourceFactory, SameRateKeepsEverySample) {
  ScopedTestEnvironment env;
  const auto input = env.root() / "mono.wav";
  writeWav(input, 16000, 1, 20000);
  const auto result = StreamingAudioSourceFactory().makeDiskBackedSource(input, 16000);
  // Fatal on mismatch, because the copy and the index below rely on 20000 samples being there.
  ASSERT_EQ(result.source->sampleCount(), 20000);
  std::vector<float> samples(20000);
  result.source->copySamples(samples.data(), 0, 20000);
  // Repeats writeWav's formula for frame 123: 8000 times the sine is about 5384.1, stored as 5384
  // and read back as 5384 / 32768, about 0.1643.
  const auto expected = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * 123 / 16000));
  EXPECT_FLOAT_EQ(samples[123], expected / 32768.0f);
  result.source->cleanup();
}

// Runs several bad inputs through one factory and looks for leftovers once at the end, so a raw
// file left by one of them fails the test.
TEST(StreamingAudioSourceFactory, FailuresLeaveNoTemporaryFile) {
  ScopedTestEnvironment env;
  ScopedLogCapture logs;
  const StreamingAudioSourceFactory factory;

  // Missing file: the open error is wrapped.
  try {
    factory.makeDiskBackedSource(env.root() / "missing.wav", 16000);
    FAIL() << "expected an error";
  } catch (const StreamingAudioError& error) {
    EXPECT_EQ(error.errorCase(), StreamingAudioError::Case::processingFailed);
    EXPECT_EQ(error.message().rfind("Streaming audio source creation failed: ", 0), 0u) << error.message();
    // what() puts the case's label in front, while message() returns the text without it.
    EXPECT_EQ(std::string(error.what()), "Processing failed: " + error.message());
  }
  EXPECT_TRUE(logs.sink().contains("Streaming audio source creation failed: "));

  // Not audio at all.
  const auto text = env.root() / "notes.wav";
  std::ofstream(text) << "this is not audio";
  EXPECT_THROW(factory.makeDiskBackedSource(text, 16000), StreamingAudioError);

  // A truncated file: the header promises more data than there is.
  const auto truncated = env.root() / "truncated.wav";
  writeWav(truncated, 16000, 1, 4000);
  // The header announces 8000 data bytes, but only 1000 remain, which is 500 frames.
  std::filesystem::resize_file(truncated, 44 + 1000);
  try {
    // Either outcome is accepted, a shortened source or an error. A source must be cleaned up
    // here, or its file would trip the rawFiles check below.
    auto result = factory.makeDiskBackedSource(truncated, 16000);
    result.source->cleanup();
  } catch (const StreamingAudioError&) {
  }

  // An unusable target rate fails before any conversion.
  const auto good = env.root() / "good.wav";
  writeWav(good, 16000, 1, 1000);
  try {
    factory.makeDiskBackedSource(good, 0);
    FAIL() << "expected an error";
  } catch (const StreamingAudioError& error) {
    EXPECT_EQ(error.message().rfind("Unsupported audio format ", 0), 0u) << error.message();
  }

  EXPECT_TRUE(rawFiles().empty());
}

TEST(StreamingAudioSourceFactory, UnwritableTemporaryFolderIsReported) {
  ScopedTestEnvironment env;
  const auto input = env.root() / "mono.wav";
  writeWav(input, 16000, 1, 1000);
  // Set after the input is written, and declared after env, so it is destroyed before the
  // environment it sits on. The error text below shows that the factory uses the folder named by
  // TMPDIR.
  sonmark::testing::ScopedEnv tmp("TMPDIR", (env.root() / "no-such-folder").string());
  try {
    StreamingAudioSourceFactory().makeDiskBackedSource(input, 16000);
    FAIL() << "expected an error";
  } catch (const StreamingAudioError& error) {
    const std::string prefix = "Failed to create temporary audio buffer at " +
                               (env.root() / "no-such-folder" / "sonmark-streaming-").string();
    EXPECT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
    EXPECT_EQ(error.message().substr(error.message().size() - 4), ".raw");
  }
}

// 160000 samples need 640000 bytes as floats, while the cap of 65536 bytes holds only 16384 of
// them, so writing fails after conversion has begun.
TEST(StreamingAudioSourceFactory, WriteFailureMidConversionRemovesTheTemporaryFile) {
  ScopedTestEnvironment env;
  ScopedLogCapture logs;
  const auto input = env.root() / "long.wav";
  // Has to precede the cap, since the input itself is over 320000 bytes.
  writeWav(input, 16000, 1, 160000);

  // Cap the size of files this process may write so that the raw file fills up part-way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write return an error that the factory can report.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = saved;
  // Only the soft limit is lowered; the untouched hard limit allows raising it again without
  // privileges.
  capped.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  // The outcome is stored and judged after the limit is back, so the checks themselves run without
  // the cap.
  bool threw = false;
  std::string message;
  try {
    StreamingAudioSourceFactory().makeDiskBackedSource(input, 16000);
  } catch (const StreamingAudioError& error) {
    threw = true;
    message = error.message();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Restored after the limit, so the default action is not back in force while the cap still
  // applies.
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(message.rfind("Streaming audio source creation failed: ", 0), 0u) << message;
  EXPECT_TRUE(logs.sink().contains("Streaming conversion failed before file mapping: "));
  EXPECT_TRUE(rawFiles().empty());
}
