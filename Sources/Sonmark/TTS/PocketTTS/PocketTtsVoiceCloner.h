#pragma once

#include <filesystem>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsConstants.h"

namespace sonmark {

// Makes a voice from a recording with the Mimi encoder, and saves and reads voice files (raw
// little-endian float32, 1024 values per frame).
struct PocketTtsVoiceCloner {
  static constexpr int sampleRate = 24000;
  static constexpr int frameSize = 1920;
  static constexpr int maxVoiceFrames = 250;
  static constexpr double minDurationSeconds = 1.0;
  static constexpr double maxDurationSeconds = 30.0;

  static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const MLModel& encoder);
  // Samples already mono at 24 kHz.
  static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const MLModel& encoder);
  // Replaces any file there in one step; a failed write leaves it intact and throws FileError.
  static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

  static std::vector<float> loadAudio(const std::filesystem::path& file);
  static std::vector<float> extractConditioning(const MLMultiArray& conditioning, std::size_t frames,
                                                std::size_t embDim);
};

}  // namespace sonmark
