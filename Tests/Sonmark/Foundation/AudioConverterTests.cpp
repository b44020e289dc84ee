/*
 * Tests the conversion of audio in many shapes, from sample arrays and PCM buffers to sample
 * buffers and files, into mono float samples at a target rate. Inputs are synthetic tones or
 * ramps, so the expected length, pitch and level can be worked out instead of compared with stored
 * recordings. Helpers build the input, write it to disk where needed and measure the pitch of the
 * result. The tests also tell apart the paths a conversion can take: exact copy, linear resampling
 * for more than two channels, and band-limited resampling. Failures are checked by their exact
 * type or text.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Platform/Audio/AudioFile.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;

namespace {

// Dereferences the result at once, so callers must pass a rate and channel count that make a valid
// format.
AudioFormat floatFormat(double rate, std::uint32_t channels, bool interleaved = false) {
  return *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, rate, channels, interleaved);
}

// Needs at least one channel, and all channels as long as the first, whose size sets both the
// capacity and the frame length.
std::shared_ptr<AudioPCMBuffer> planarBuffer(double rate, const std::vector<std::vector<float>>& channels) {
  auto buffer = AudioPCMBuffer::make(floatFormat(rate, static_cast<std::uint32_t>(channels.size())),
                                     static_cast<std::uint32_t>(channels[0].size()));
  // The capacity passed to make does not count as content; without a frame length the buffer is
  // empty.
  buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
  }
  return buffer;
}

std::vector<float> tone(double frequency, double rate, std::size_t count, float amplitude = 0.5f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate));
  }
  return samples;
}

// Sign changes per second over the steady middle half: twice the tone's frequency.
double zeroCrossingFrequency(const std::vector<float>& samples, double rate) {
  // The outer quarters are skipped because a resampler's output is distorted near the ends. For
  // one second at 16000 Hz this leaves samples 4000 to 12000, half a second.
  const std::size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
  int crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    // Zero counts as positive, so a sample that lands exactly on zero gives one crossing, not two.
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // Two crossings make one period: 1000 crossings in half a second give 1000 / 2 / 0.5 = 1000 Hz.
  return crossings / 2.0 / ((end - begin) / rate);
}

void writeFile(const std::filesystem::path& path, int format, int rate, int channels,
               const std::vector<float>& interleaved) {
  // Zeroed first, because libsndfile also reads the fields that are not set here.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed ASSERT leaves only this helper; the calling test carries on and then fails on the
  // file.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // libsndfile counts frames, so the sample count is divided by the channels.
  ASSERT_EQ(sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels)),
            static_cast<sf_count_t>(interleaved.size() / channels));
  // Closing completes the header and flushes the data, so it must come before the file is read
  // back.
  sf_close(file);
}

// Gives the text of any standard exception, or a marker that matches no expected message when
// nothing is thrown.
template <class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace

TEST(AudioConverterTests, DefaultTargetIs16kMonoFloat) {
  const AudioConverter converter;
  EXPECT_EQ(converter.targetFormat(), floatFormat(16000, 1));
  EXPECT_FALSE(converter.targetFormat().isInterleaved());
  EXPECT_EQ(converter.targetFormat().commonFormat(), AudioCommonFormat::pcmFormatFloat32);
  EXPECT_FALSE(converter.debug());
  // An absent rate means the default of 16000 Hz, the same as no argument.
  EXPECT_EQ(AudioConverter(std::nullopt).targetFormat(), floatFormat(16000, 1));
  EXPECT_EQ(AudioConverter(24000.0, true).targetFormat(), floatFormat(24000, 1));
}

TEST(AudioConverterTests, TargetFormatBuffersAreCopiedExactly) {
  const AudioConverter converter;
  // NaN and a tiny value would expose any arithmetic on the way through, such as a detour over
  // integers.
  const std::vector<float> samples{0.1f, -0.2f, 0.3f, NAN, 1e-30f};
  const auto result = converter.resampleBuffer(*planarBuffer(16000, {samples}));
  ASSERT_EQ(result.size(), samples.size());
  // Compares bytes because NaN is not equal to itself; 4 is the size of a float.
  EXPECT_EQ(std::memcmp(result.data(), samples.data(), samples.size() * 4), 0);

  // There is room for 16 frames, but the frame length was never set, so no samples come out.
  auto empty = AudioPCMBuffer::make(floatFormat(16000, 1), 16);
  EXPECT_TRUE(converter.resampleBuffer(*empty).empty());
}

TEST(AudioConverterTests, SampleArrays) {
  const AudioConverter converter;
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  const std::vector<float> same{0.25f, NAN, -1.0f};
  const auto copy = converter.resample(same, 16000);
  // Input already at the target rate must come back bit for bit, NaN included.
  EXPECT_EQ(std::memcmp(copy.data(), same.data(), same.size() * 4), 0);

  // One second at 48000 Hz must become about 16000 samples with the pitch unchanged; the tolerance
  // of 2 allows for rounding at the ends.
  const auto down = converter.resample(tone(1000, 48000, 48000), 48000);
  EXPECT_NEAR(static_cast<double>(down.size()), 16000, 2);
  EXPECT_NEAR(zeroCrossingFrequency(down, 16000), 1000, 5);

  // A rate of 0 cannot describe a format. The error is the one used for sample buffers, although
  // the input here is a plain array.
  EXPECT_EQ(errorText([&] { converter.resample({1.0f}, 0); }),
            "Failed to create a source audio format description for CMSampleBuffer.");
}

TEST(AudioConverterTests, ManyChannelBuffersAreAveragedAndLinearlyResampled) {
  ScopedLogCapture capture;
  const AudioConverter converter(std::nullopt, true);
  const struct {
    std::uint32_t channels;
    double rate;
    std::uint32_t frames;
    // The expected length is frames × 16000 / rate, rounded down: 1000 frames at 44100 Hz give
    // 362.8, so 362.
    std::size_t expected;
  } cases[] = {
      {6, 48000, 999, 333},
      {6, 44100, 1000, 362},
      {3, 44100, 1000, 362},
      {3, 16000, 10, 10},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<float>> channels(c.channels, std::vector<float>(c.frames));
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
      // Each channel is a ramp with its own slope. Linear interpolation reproduces a ramp exactly,
      // so every output sample can be predicted.
      for (std::uint32_t i = 0; i < c.frames; ++i) channels[ch][i] = static_cast<float>(i) * (ch + 1);
    }
    const auto result = converter.resampleBuffer(*planarBuffer(c.rate, channels));
    ASSERT_EQ(result.size(), c.expected) << c.channels << " @ " << c.rate;
    // The mix of frame i is i × (1 + … + n) / n, so the output follows the position linearly.
    const double meanFactor = (c.channels + 1) / 2.0;
    // Output sample i lies at input frame ratio × i. With 6 channels at 48000 Hz the ratio is 3
    // and the mean factor 3.5, so sample 10 should be 3 × 10 × 3.5 = 105.
    const double ratio = c.rate / 16000.0;
    for (std::size_t i = 0; i < result.size(); ++i) {
      // The tolerance grows with i because float rounding errors grow with the size of the values.
      ASSERT_NEAR(result[i], ratio * i * meanFactor, 1e-2 * (1 + i)) << i;
    }
  }
  EXPECT_TRUE(capture.sink().contains("Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz"));
  EXPECT_TRUE(capture.sink().contains("Manual resampling: 3 channels → mono, 44100.0Hz → 16000.0Hz"));
  // The 16000 Hz case is averaged but needs no rate change, so it must not be logged as one.
  EXPECT_FALSE(capture.sink().contains("16000.0Hz → 16000.0Hz"));
}

TEST(AudioConverterTests, TwoChannelBuffersGoThroughTheBandLimitedConverter) {
  // A Nyquist-rate pattern survives picking every third sample but not a low-pass resampler.
  std::vector<float> pattern(48000);
  // The pattern is a 24000 Hz tone, far above the 8000 Hz limit of the output. Samples 0, 3 and 6
  // are 0.5, -0.5 and 0.5, so plain picking would keep the full peak.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = i % 2 ? -0.5f : 0.5f;
  ScopedLogCapture capture;
  const AudioConverter converter(std::nullopt, true);
  const auto result = converter.resampleBuffer(*planarBuffer(48000, {pattern, pattern}));
  EXPECT_NEAR(static_cast<double>(result.size()), 16000, 2);
  float peak = 0;
  // Leaves out 1000 samples at each end, where the abrupt start and stop of the pattern cause
  // ripples. Adding to i instead of subtracting from size keeps the unsigned comparison from
  // wrapping on a short result.
  for (std::size_t i = 1000; i + 1000 < result.size(); ++i) peak = std::max(peak, std::fabs(result[i]));
  EXPECT_LT(peak, 0.01f);
  EXPECT_TRUE(capture.sink().contains("Audio conversion: 48000 samples → "));
  EXPECT_FALSE(capture.sink().contains("Manual resampling"));
}

TEST(AudioConverterTests, IntegerInterleavedBuffersAreConverted) {
  auto format = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 8000, 2, true);
  auto buffer = AudioPCMBuffer::make(format, 8000);
  buffer->setFrameLength(8000);
  // Interleaved audio has a single buffer, so both channels are in buffer 0: frame i takes samples
  // 2i and 2i + 1.
  auto* samples = reinterpret_cast<std::int16_t*>(buffer->buffer(0).data());
  const auto left = tone(500, 8000, 8000);
  for (std::size_t i = 0; i < 8000; ++i) {
    // 32767 is the largest 16-bit value, so a tone of amplitude 0.5 stays well inside the range.
    samples[2 * i] = static_cast<std::int16_t>(left[i] * 32767);
    samples[2 * i + 1] = samples[2 * i];
  }
  const auto result = AudioConverter().resampleBuffer(*buffer);
  // This case goes up in rate: 8000 frames at 8000 Hz last one second and become about 16000
  // samples.
  EXPECT_NEAR(static_cast<double>(result.size()), 16000, 2);
  EXPECT_NEAR(zeroCrossingFrequency(result, 16000), 500, 5);
}

TEST(AudioConverterTests, SampleBuffers) {
  const AudioConverter converter;
  EXPECT_EQ(errorText([&] { converter.resampleSampleBuffer(AudioSampleBuffer(std::nullopt, 0, {})); }),
            "Sample buffer is missing a valid audio format description.");
  EXPECT_EQ(errorText([&] {
              // A description that is present but left at its defaults is refused like a missing
              // one.
              converter.extractAVAudioPCMBuffer(AudioSampleBuffer(AudioFormatDescription{}, 0, {}));
            }),
            "Sample buffer is missing a valid audio format description.");

  // A compressed format has a description, so it passes the first check and fails at the next step
  // with a different error.
  AudioStreamDescription compressed;
  compressed.formatID = 0x61616320;  // 'aac '
  compressed.sampleRate = 44100;
  compressed.channelsPerFrame = 2;
  EXPECT_EQ(errorText([&] {
              converter.resampleSampleBuffer(AudioSampleBuffer(AudioFormatDescription{compressed}, 4, {}));
            }),
            "Failed to create a source audio format description for CMSampleBuffer.");

  const auto stereo = floatFormat(48000, 2, true);
  const auto left = tone(1000, 48000, 4800);
  // 4800 frames × 2 channels × 4 bytes per float = 38400 bytes.
  std::vector<std::uint8_t> bytes(4800 * 2 * 4);
  auto* interleaved = reinterpret_cast<float*>(bytes.data());
  for (std::size_t i = 0; i < 4800; ++i) interleaved[2 * i] = interleaved[2 * i + 1] = left[i];
  const AudioSampleBuffer sampleBuffer(AudioFormatDescription{stereo.streamDescription()}, 4800, {bytes});
  const auto extracted = converter.extractAVAudioPCMBuffer(sampleBuffer);
  // Extraction alone must keep rate, channels and interleaving; only the resampling call below
  // converts.
  EXPECT_EQ(extracted->format(), stereo);
  EXPECT_EQ(extracted->frameLength(), 4800u);
  const auto result = converter.resampleSampleBuffer(sampleBuffer);
  // 4800 frames at 48000 Hz last 0.1 seconds, which is 1600 samples at the target rate.
  EXPECT_NEAR(static_cast<double>(result.size()), 1600, 2);

  // The buffer announces 4800 frames, 38400 bytes, but holds only 100, so the copy must fail
  // instead of reading past the data.
  const AudioSampleBuffer shortData(AudioFormatDescription{stereo.streamDescription()}, 4800,
                                    {std::vector<std::uint8_t>(100)});
  EXPECT_EQ(errorText([&] { converter.resampleSampleBuffer(shortData); }),
            "Failed to copy samples from CMSampleBuffer (status: -12737)");
}

TEST(AudioConverterTests, ErrorTexts) {
  // Without an underlying error the text falls back to a fixed phrase. With one, only its
  // description is shown, not its domain or code.
  EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(),
               "Audio conversion failed: Unknown error");
  EXPECT_STREQ(AudioConverterError::conversionFailed(PlatformError{"d", 1, "Broken pipe"}).what(),
               "Audio conversion failed: Broken pipe");
  EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
  EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
  EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-50).what(),
               "Failed to copy samples from CMSampleBuffer (status: -50)");
}

TEST(AudioConverterTests, FilesComeBackAs16kMono) {
  ScopedTestEnvironment environment;
  const struct {
    const char* name;
    int format;
    int rate;
    int channels;
    // Applies to the rows that give no fifth value; the allowance is counted in output samples.
    double lengthTolerance = 3;
  } cases[] = {
      {"stereo48k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2},
      {"mono44k.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1},
      {"mono8k.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1},
      {"mono16k.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 16000, 1},
      {"stereo22k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 22050, 2},
      // MP3 frames pad the end of the stream.
      {"stereo32k.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 32000, 2, 1200},
  };
  const AudioConverter converter;
  for (const auto& c : cases) {
    const double seconds = 1.5;
    const auto mono = tone(440, c.rate, static_cast<std::size_t>(seconds * c.rate));
    std::vector<float> interleaved;
    for (float v : mono) {
      // Every channel carries the same tone, so averaging them must give the tone back unchanged.
      for (int ch = 0; ch < c.channels; ++ch) interleaved.push_back(v);
    }
    const auto path = environment.root() / c.name;
    writeFile(path, c.format, c.rate, c.channels, interleaved);
    const auto result = converter.resampleAudioFile(path);
    // 1.5 seconds give 24000 samples at 16000 Hz, whatever the rate of the file.
    EXPECT_NEAR(static_cast<double>(result.size()), seconds * 16000, c.lengthTolerance) << c.name;
    EXPECT_NEAR(zeroCrossingFrequency(result, 16000), 440, 4) << c.name;
    float peak = 0;
    for (float v : result) peak = std::max(peak, std::fabs(v));
    // A stereo file whose channels were summed instead of averaged would peak near 1.0. The margin
    // leaves room for lossy codecs.
    EXPECT_NEAR(peak, 0.5f, 0.05f) << c.name;
    // The overload that takes a string must give the same samples as the one that takes a path.
    EXPECT_EQ(converter.resampleAudioFile(path.string()), result);
  }
}

TEST(AudioConverterTests, LongFilesAreReadInBlocksAndResampledOnce) {
  ScopedTestEnvironment environment;
  const auto path = environment.root() / "long.wav";
  // Three and a half one-second blocks, stereo, with the channels in opposite phase except a
  // shared tone: averaging keeps only the tone.
  const auto shared = tone(300, 8000, 28000, 0.4f);
  // Cancels in the mix: ((s + o) + (s - o)) / 2 = s. Reading just one channel would leave this
  // tone in and disturb the crossing count.
  const auto other = tone(1700, 8000, 28000, 0.4f);
  std::vector<float> interleaved;
  for (std::size_t i = 0; i < shared.size(); ++i) {
    interleaved.push_back(shared[i] + other[i]);
    interleaved.push_back(shared[i] - other[i]);
  }
  writeFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 2, interleaved);
  const auto result = AudioConverter().resampleAudioFile(path);
  // 28000 frames at 8000 Hz double to 56000. Samples lost or added at the block boundaries would
  // show up here.
  EXPECT_NEAR(static_cast<double>(result.size()), 56000, 3);
  EXPECT_NEAR(zeroCrossingFrequency(result, 16000), 300, 3);
}

TEST(AudioConverterTests, BadFilesFailClearly) {
  ScopedTestEnvironment environment;
  const auto& root = environment.root();
  const AudioConverter converter;

  // Nothing to open: the reader's own error.
  const auto missing = root / "missing.wav";
  try {
    converter.resampleAudioFile(missing);
    // FAIL returns from the test, so the checks below do not run after a missing error.
    FAIL() << "no error";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.error().code, AudioFile::cannotOpen);
    EXPECT_EQ(std::string(error.what()),
              "The audio file \"missing.wav\" couldn't be opened: No such file or directory.");
  }
  // A directory exists but cannot be read as audio, and must be reported by the reader's error as
  // well.
  EXPECT_THROW(converter.resampleAudioFile(root), PlatformException);

  // Files that are not audio: a conversion failure.
  std::ofstream(root / "empty.wav").close();
  std::ofstream(root / "notes.wav") << "these are words, not samples\n";
  {
    std::ofstream header(root / "header.wav", std::ios::binary);
    // The length is given explicitly because the bytes include zeros, where a plain string write
    // would stop.
    header.write("RIFF\x24\x00\x00\x00WAVEfmt ", 16);  // ends inside the format chunk
  }
  for (const char* name : {"empty.wav", "notes.wav", "header.wav"}) {
    try {
      converter.resampleAudioFile(root / name);
      // ADD_FAILURE lets the loop go on, so one bad file does not hide the result for the others.
      ADD_FAILURE() << name << ": no error";
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(error.errorCase(), AudioConverterError::Case::conversionFailed) << name;
      // Only the start is compared, because the rest of the message names the file and the cause.
      EXPECT_TRUE(std::string(error.what()).starts_with("Audio conversion failed: The audio file \"") )
          << error.what();
    }
  }

  // A WAV file without samples gives no samples; a truncated one the samples it holds.
  writeFile(root / "silent.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, {});
  EXPECT_TRUE(converter.resampleAudioFile(root / "silent.wav").empty());
  writeFile(root / "full.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, tone(440, 16000, 16000));
  std::filesystem::copy_file(root / "full.wav", root / "cut.wav");
  // Keeps the 44-byte header, 6000 two-byte samples and one stray byte. The header still announces
  // 16000 samples, so the reader must stop at the end of the data and drop the half sample.
  std::filesystem::resize_file(root / "cut.wav", 44 + 2 * 6000 + 1);
  // The file is already 16000 Hz mono, so the length comes through exactly and needs no tolerance.
  EXPECT_EQ(converter.resampleAudioFile(root / "cut.wav").size(), 6000u);
}
