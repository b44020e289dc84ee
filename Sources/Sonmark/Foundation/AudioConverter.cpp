/*
 * Converts audio files, PCM buffers, sample buffers and float arrays into one vector of float
 * samples at the target rate. Files are read in blocks, reduced to mono at their own rate and
 * resampled once at the end, while arrays and sample buffers are first wrapped in a PCM buffer.
 * Whatever needs resampling meets in convertBuffer, which uses the platform converter for one or
 * two channels and linearResample for three or more. Results are read from the first channel of
 * the converted output. A conversion step that fails throws AudioConverterError, and the samples
 * gathered so far are dropped.
 */
#include "Sonmark/Foundation/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Sonmark/Platform/Audio/AudioFile.h"
#include "Sonmark/Platform/Audio/AudioFormatConverter.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark {
namespace {

// Builds the text handed to the Error base class. Only conversionFailed uses the underlying error,
// and only sampleBufferCopyFailed uses the status.
std::string describe(AudioConverterError::Case c, const std::optional<PlatformError>& underlying,
                     std::int32_t status) {
  using Case = AudioConverterError::Case;
  switch (c) {
    case Case::conversionFailed:
      return "Audio conversion failed: " +
             (underlying ? underlying->localizedDescription : std::string("Unknown error"));
    case Case::sampleBufferCopyFailed:
      return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")";
    case Case::failedToCreateConverter: return "Failed to create audio converter";
    case Case::failedToCreateBuffer: return "Failed to create conversion buffer";
    case Case::sampleBufferFormatMissing:
      return "Sample buffer is missing a valid audio format description.";
    case Case::failedToCreateSourceFormat:
      return "Failed to create a source audio format description for CMSampleBuffer.";
  }
  return {};
}

// The first channel of a float buffer; empty without float data or frames.
std::vector<float> copyChannel0(const AudioPCMBuffer& buffer) {
  const auto data = buffer.floatChannelData();
  const std::uint32_t frames = buffer.frameLength();
  if (data.empty() || frames == 0) return {};
  // Interleaved channels share data[0], so channel 0 of frame i sits at i * stride: in stereo,
  // frame 3 is at index 6.
  if (buffer.format().isInterleaved() && buffer.format().channelCount() > 1) {
    const std::size_t stride = buffer.format().channelCount();
    std::vector<float> result(frames);
    for (std::uint32_t i = 0; i < frames; ++i) result[i] = data[0][i * stride];
    return result;
  }
  return std::vector<float>(data[0], data[0] + frames);
}

void append(std::vector<float>& to, const AudioPCMBuffer& buffer) {
  const auto samples = copyChannel0(buffer);
  to.insert(to.end(), samples.begin(), samples.end());
}

// Hands over one buffer on the first call and reports the end of the stream afterwards.
AudioFormatConverter::InputBlock onceInput(const AudioPCMBuffer& buffer) {
  struct State {
    std::mutex mutex;
    bool given = false;
  };
  // Shared rather than held by value, so copies of the returned block agree on whether the buffer
  // was already given out.
  auto state = std::make_shared<State>();
  // The buffer is captured by reference and must outlive every use of the block.
  return [state, &buffer](std::uint32_t, AudioConverterInputStatus& status) -> const AudioPCMBuffer* {
    std::lock_guard lock(state->mutex);
    if (state->given) {
      status = AudioConverterInputStatus::endOfStream;
      return nullptr;
    }
    state->given = true;
    status = AudioConverterInputStatus::haveData;
    return &buffer;
  };
}

// Frame counts in PCM buffers are 32-bit, so larger counts are refused before they are narrowed.
constexpr std::uint64_t kMaxFrames = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// The base class is initialized before the members, so describe reads the underlying error before
// it is moved from.
AudioConverterError::AudioConverterError(Case c, std::optional<PlatformError> underlying,
                                         std::int32_t status)
    : Error(describe(c, underlying, status)),
      case_(c),
      underlying_(std::move(underlying)),
      status_(status) {}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? *targetFormat
                                 : *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000,
                                                      1, false)),
      debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_([&] {
        // An unusable rate is reported as std::invalid_argument, not as AudioConverterError,
        // because it is a caller's mistake found at construction.
        auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
        if (!format) throw std::invalid_argument("AudioConverter: invalid target sample rate");
        return *format;
      }()),
      debug_(debug) {}

// All four properties must match before a buffer may skip conversion; a difference in layout alone
// still sends it to convertBuffer.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  return format.sampleRate() == targetFormat_.sampleRate() &&
         format.channelCount() == targetFormat_.channelCount() &&
         format.commonFormat() == targetFormat_.commonFormat() &&
         format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
  if (isTargetFormat(buffer.format())) return copyChannel0(buffer);
  return convertBuffer(buffer, targetFormat_);
}

// Makes one large convert call sized by an estimate, then drains what the converter still holds.
// The buffer is only read, and its frames are supplied once through onceInput.
std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer,
                                                 const AudioFormat& format) const {
  const AudioFormat& inputFormat = buffer.format();
  if (inputFormat.channelCount() >= 3) return linearResample(buffer, format);

  // One or two channels: the platform converter, which averages two channels into one.
  auto converter = AudioFormatConverter::make(inputFormat, format);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  converter->setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm::mastering);
  converter->setSampleRateConverterQuality(AudioFormatConverter::maxQuality);

  // Rounded up so that a partial frame gets room: 1000 frames from 48000 Hz to 16000 Hz give
  // 333.3, hence 334.
  const double estimate =
      std::ceil(format.sampleRate() / inputFormat.sampleRate() * buffer.frameLength());
  // The negated test also catches NaN, which a plain greater-than would let through to the cast
  // below.
  if (!(estimate <= static_cast<double>(kMaxFrames))) throw AudioConverterError::failedToCreateBuffer();
  const auto estimatedFrames = static_cast<std::uint32_t>(estimate);
  std::vector<float> result;
  result.reserve(estimatedFrames);

  // The same block must serve every convert call. A fresh one would supply the audio a second time
  // instead of reporting the end of the stream.
  const auto input = onceInput(buffer);
  std::optional<PlatformError> error;
  auto output = AudioPCMBuffer::make(format, estimatedFrames);
  if (!output) throw AudioConverterError::failedToCreateBuffer();
  auto status = converter->convert(*output, error, input);
  if (status == AudioConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
  if (output->frameLength() > 0) append(result, *output);

  // A resampler can hold frames back, and the estimate may fall short, so output is collected in
  // pieces of up to 4096 frames until the converter reports the end. If the first call already
  // did, the loop is skipped.
  while (status != AudioConverterOutputStatus::endOfStream) {
    auto tail = AudioPCMBuffer::make(format, 4096);
    if (!tail) throw AudioConverterError::failedToCreateBuffer();
    status = converter->convert(*tail, error, input);
    if (status == AudioConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    if (tail->frameLength() > 0) append(result, *tail);
  }

  if (debug_) {
    logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  json::decimalText(static_cast<double>(result.size()) /
                               static_cast<double>(buffer.frameLength())));
  }
  return result;
}

// Averages all channels into one, then interpolates linearly between neighbouring frames. Of the
// format, only the sample rate is used, so the result is mono whatever channel count it names.
std::vector<float> AudioConverter::linearResample(const AudioPCMBuffer& buffer,
                                                  const AudioFormat& format) const {
  const auto data = buffer.floatChannelData();
  if (data.empty()) throw AudioConverterError::failedToCreateBuffer();
  const std::uint32_t channels = buffer.format().channelCount();
  const std::uint32_t frames = buffer.frameLength();
  std::vector<float> mix(frames);
  // Dividing by the channel count keeps the mix within the range of its inputs: 0.3, 0.6 and 0.9
  // become 0.6.
  const float scale = 1.0f / static_cast<float>(channels);
  const bool interleaved = buffer.format().isInterleaved();
  for (std::uint32_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) {
      // Interleaved frames lie one after another in data[0]; otherwise each channel has its own
      // array.
      sum += interleaved ? data[0][static_cast<std::size_t>(i) * channels + c] : data[c][i];
    }
    mix[i] = sum * scale;
  }

  const double inputRate = buffer.format().sampleRate();
  const double outputRate = format.sampleRate();
  if (inputRate == outputRate) return mix;

  // Input frames advanced per output frame: 48000 Hz to 16000 Hz gives 3, so 1000 input frames
  // yield 333 output frames.
  const double ratio = inputRate / outputRate;
  const double count = std::trunc(static_cast<double>(frames) / ratio);
  if (!(count <= static_cast<double>(kMaxFrames))) throw AudioConverterError::failedToCreateBuffer();
  std::vector<float> result(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < result.size(); ++i) {
    const double position = ratio * static_cast<double>(i);
    // The whole part selects the left neighbour and the rest is the weight of the right one. From
    // 44100 Hz to 16000 Hz the ratio is 2.75625, so output 2 lies at 5.5125 and takes 0.4875 of
    // frame 5 and 0.5125 of frame 6.
    const auto index = static_cast<std::uint64_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(index));
    if (index + 1 < frames) {
      result[i] = (1.0f - fraction) * mix[index] + mix[index + 1] * fraction;
    } else if (index < frames) {
      // The last input frame has no right neighbour and is repeated. Doubling the rate of 4 frames
      // puts output 7 at position 3.5, which takes frame 3 as it is.
      result[i] = mix[index];
    } else {
      result[i] = 0.0f;
    }
  }

  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " +
                  json::decimalText(inputRate) + "Hz → " + json::decimalText(outputRate) + "Hz");
  }
  return result;
}

// Reduces a buffer to mono float without changing its sample rate, so that resampleAudioFile can
// join blocks before resampling. A buffer already in that form is copied directly.
std::vector<float> AudioConverter::extractMonoFloat32(const AudioPCMBuffer& buffer) const {
  if (buffer.frameLength() == 0) return {};
  const AudioFormat& format = buffer.format();
  if (format.channelCount() == 1 && format.commonFormat() == AudioCommonFormat::pcmFormatFloat32 &&
      !format.isInterleaved()) {
    return copyChannel0(buffer);
  }
  const auto mono =
      AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, format.sampleRate(), 1, false);
  if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
  auto converter = AudioFormatConverter::make(format, *mono);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  // The rate stays the same, so the input's capacity is enough room for the output, and a single
  // convert call is made.
  auto output = AudioPCMBuffer::make(*mono, buffer.frameCapacity());
  if (!output) throw AudioConverterError::failedToCreateBuffer();
  std::optional<PlatformError> error;
  const auto status = converter->convert(*output, error, onceInput(buffer));
  if (status == AudioConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
  return copyChannel0(*output);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
  // Open failures pass through as they are; a file that is not audio at all is a conversion
  // failure carrying the reader's explanation.
  std::optional<AudioFile> opened;
  try {
    // Constructed inside the optional so that the file can be opened within the try block and used
    // after it.
    opened.emplace(url);
  } catch (const PlatformException& exception) {
    if (exception.error().domain == AudioFile::errorDomain &&
        exception.error().code == AudioFile::notAudio) {
      throw AudioConverterError::conversionFailed(exception.error());
    }
    throw;
  }
  AudioFile& file = *opened;
  const AudioFormat format = file.processingFormat();
  // The rate also sets the block size: 44100 Hz reads 44100 frames at a time, 1000 Hz reads 4096
  // and 2000000 Hz reads 1048576.
  const double rate = format.sampleRate();
  // One second per block; a header claiming an absurd rate must not size a block by it.
  const auto blockSize = static_cast<std::int64_t>(std::clamp(std::trunc(rate), 4096.0, 1048576.0));

  std::vector<float> samples;
  // A header may claim any length; the reservation is only a hint.
  samples.reserve(static_cast<std::size_t>(std::min<std::int64_t>(file.length(), 1 << 24)));
  while (file.framePosition() < file.length()) {
    // The last block shrinks to the frames that remain. The block size limit keeps the count well
    // inside 32 bits for the cast below.
    const auto count = std::min(file.length() - file.framePosition(), blockSize);
    auto buffer = AudioPCMBuffer::make(format, static_cast<std::uint32_t>(count));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    file.read(*buffer);
    // Without this exit, a header that claims more frames than the file delivers would keep the
    // loop running forever.
    if (buffer->frameLength() == 0) break;
    const auto block = extractMonoFloat32(*buffer);
    samples.insert(samples.end(), block.begin(), block.end());
  }
  if (samples.empty()) return {};
  if (rate == targetFormat_.sampleRate()) return samples;
  // Resampling the joined samples once avoids the filter edges that separate runs would leave at
  // each block boundary.
  return resampleWithAVAudio(samples, rate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleAudioFile(std::string_view path) const {
  return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples,
                                            double sampleRate) const {
  // Checked before the rate is looked at, so empty input gives an empty result even with an
  // unusable rate.
  if (samples.empty()) return {};
  if (sampleRate == targetFormat_.sampleRate()) return samples;
  return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

// Wraps the samples in a mono float buffer at the source rate, so that arrays and decoded files
// share convertBuffer with the other inputs.
std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples,
                                                       double sourceRate,
                                                       double destinationRate) const {
  const auto source =
      AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, sourceRate, 1, false);
  if (!source) throw AudioConverterError::failedToCreateSourceFormat();
  // Must precede the narrowing below, which would otherwise silently drop the high bits of the
  // count.
  if (samples.size() > kMaxFrames) throw AudioConverterError::failedToCreateBuffer();
  const auto count = static_cast<std::uint32_t>(samples.size());
  auto buffer = AudioPCMBuffer::make(*source, count);
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  // convertBuffer goes by the frame length, not the capacity, so it has to be set for the copied
  // samples to count.
  buffer->setFrameLength(count);
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
  const auto destination =
      AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, destinationRate, 1, false);
  if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
  return convertBuffer(*buffer, *destination);
}

// Copies the samples into a new buffer in the sample buffer's own format; no resampling or mixing
// happens here.
std::shared_ptr<AudioPCMBuffer> AudioConverter::extractAVAudioPCMBuffer(
    const AudioSampleBuffer& sampleBuffer) const {
  const auto& description = sampleBuffer.formatDescription();
  if (!description || !description->streamDescription) {
    throw AudioConverterError::sampleBufferFormatMissing();
  }
  const auto format = AudioFormat::make(*description->streamDescription);
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  const std::int64_t count = sampleBuffer.numSamples();
  // Rejects negative counts first, since the cast to unsigned would turn them into huge ones.
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxFrames) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  auto buffer = AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(count));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  buffer->setFrameLength(static_cast<std::uint32_t>(count));
  // A sample buffer without samples skips the copy and yields a buffer of length zero.
  if (count > 0) {
    const std::int32_t status = sampleBuffer.copyPCMData(0, count, *buffer);
    if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
  }
  return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const AudioSampleBuffer& sampleBuffer) const {
  const auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
  // Goes through convertBuffer even when the format already matches, where resampleBuffer would
  // copy directly.
  return convertBuffer(*buffer, targetFormat_);
}

}  // namespace sonmark
