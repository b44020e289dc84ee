/*
 * Turns a recording into a voice prompt and moves prompts to and from disk. A file is first
 * resampled to mono float32, then its samples pass the length limits, are padded to whole frames
 * and go through the encoder, whose leading frames become the prompt. Saving writes the prompt
 * values alone, so loading works the frame count out again from the file size. No state is shared
 * between calls except the logger.
 */
#include "Sonmark/TTS/PocketTTS/PocketTtsVoiceCloner.h"

#include <cstdio>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::vector<float> PocketTtsVoiceCloner::loadAudio(const std::filesystem::path& file) {
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
  if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
  // Exceptions derived from std::exception leave this block as processingFailed with the original
  // message appended, so callers need not know the converter's own error types.
  try {
    const AudioConverter converter(*format, false);
    auto samples = converter.resampleAudioFile(file);
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
  } catch (const std::exception& failure) {
    throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + failure.what());
  }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::filesystem::path& audioFile, const MLModel& encoder) {
  return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples, const MLModel& encoder) {
  const double duration = static_cast<double>(samples.size()) / sampleRate;
  // Both limits are inclusive: 24,000 samples (1.0 s) and 720,000 samples (30.0 s) pass, while
  // 23,999 and 720,001 are refused before any model call.
  if (duration < minDurationSeconds) {
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                           "s (minimum 1.0s required)");
  }
  if (duration > maxDurationSeconds) {
    throw PocketTTSError::processingFailed("Audio too long for voice cloning: " + oneDecimal(duration) +
                                           "s (maximum 30.0s allowed)");
  }
  // Integer division rounds up to a whole number of frames: 24,000 samples give 25,919 / 1920 = 13
  // frames, so 24,960 samples. An exact multiple stays as it is.
  const std::size_t padded = (samples.size() + frameSize - 1) / frameSize * frameSize;
  logger().info("Encoding " + std::to_string(padded) + " samples (" + oneDecimal(duration) + "s)");

  auto audio = MLMultiArray::make({1, 1, static_cast<int64_t>(padded)}, MLMultiArrayDataType::float32);
  std::copy(samples.begin(), samples.end(), audio->float32Pointer());
  const auto outputs = encoder.prediction(
      MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", audio}}));

  const auto conditioning = outputs->multiArray("conditioning");
  // The rank must be checked before shape()[1] and shape()[2] are read below, and the type check
  // leaves only the two float formats for the element reads.
  if (!conditioning || conditioning->shape().size() != 3 ||
      (conditioning->dataType() != MLMultiArrayDataType::float16 &&
       conditioning->dataType() != MLMultiArrayDataType::float32)) {
    throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  }
  const auto frames = static_cast<std::size_t>(conditioning->shape()[1]);
  const auto dim = static_cast<std::size_t>(conditioning->shape()[2]);
  // Frames past maxVoiceFrames are dropped from the end: 300 encoded frames keep the first 250,
  // the same ceiling loadVoice enforces.
  const std::size_t kept = std::min<std::size_t>(frames, maxVoiceFrames);
  logger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(kept));

  auto prompt = extractConditioning(*conditioning, kept, dim);
  // extractConditioning returns fewer values instead of failing when the array is short, so this
  // comparison is what stops a truncated prompt from being returned.
  if (prompt.size() != kept * dim) {
    throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(prompt.size()) +
                                           ", expected " + std::to_string(kept * dim));
  }
  return {std::move(prompt), static_cast<int>(kept)};
}

std::vector<float> PocketTtsVoiceCloner::extractConditioning(const MLMultiArray& conditioning, std::size_t frames,
                                                             std::size_t embDim) {
  // Element [0, f, d] for every kept frame, whatever the strides and element type.
  const std::size_t count = std::min(frames * embDim, conditioning.count());
  std::vector<float> values(count);
  // The flat index runs through one frame's values before the next, so with embDim 1024, i = 1024
  // is element [0, 1, 0] and the kept frames are simply the leading values.
  for (std::size_t i = 0; i < count; ++i) values[i] = conditioning.floatAt(i);
  return values;
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
  const std::string bytes = littleEndianBytes(voice.audioPrompt);
  saveFileAtomically(file, bytes);
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const std::filesystem::path& file) {
  // Past the largest valid file by more than a frame: enough to report the size, never unbounded.
  const std::string bytes = readModelFile(file, std::size_t{maxVoiceFrames} * 4096 + (std::size_t{16} << 20));
  const std::size_t count = bytes.size() / 4;
  // The explicit minimum is needed because a count of 0 also passes the remainder test, which
  // would let an empty file through as a voice of no frames.
  if (bytes.size() < 4 || count % 1024 != 0) {
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes.size()) +
                                           " bytes (not divisible by embedding dim 1024)");
  }
  // For example, 1,024,000 bytes hold 256,000 floats, which is 250 frames, the largest voice
  // accepted.
  const std::size_t frames = count / 1024;
  if (frames > maxVoiceFrames) {
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 250)");
  }
  PocketTtsVoiceData voice{floatsFromLittleEndian(bytes), static_cast<int>(frames)};
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(bytes.size() / 1024) + " KB)");
  return voice;
}

}  // namespace sonmark
