// Runs VadManager over recordings and prints, per recording, one JSON line: its sample count, the
// speech probability of every 4096-sample chunk and the speech segments (default settings, in
// seconds), so that an exported voice-activity model can be compared with its reference.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/VAD/VadManager.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: sonmark-vad <model> <audio> [audio ...]\n"
    "<model> is a silero-vad-coreml folder or the bundle itself; each audio file is read as the\n"
    "library reads it (converted to 16 kHz mono). Prints one JSON object per file:\n"
    "{\"path\", \"samples\", \"probabilities\": [per chunk], \"segments\": [[start, end] seconds]}\n";

// Shortest text that reads back as the same float.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 3) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    fs::path bundle = argv[1];
    if (bundle.extension() != ".mlmodelc") bundle /= std::string(sonmark::ModelNames::VAD::sileroVadFile);
    // Loaded directly, not through the catalogue: its retry deletes the folder a failed load came from.
    sonmark::VadManager manager(sonmark::VadConfig::defaultConfig(), sonmark::MLModel::load(bundle));
    const sonmark::AudioConverter converter;
    for (int i = 2; i < argc; ++i) {
      const std::vector<float> samples = converter.resampleAudioFile(fs::path(argv[i]));
      const auto results = manager.processAudioSamples(samples);
      const auto segments = manager.segmentSpeech(results, static_cast<int64_t>(samples.size()));
      std::ostringstream line;
      line << "{\"path\": " << quoted(argv[i]) << ", \"samples\": " << samples.size() << ", \"probabilities\": [";
      for (std::size_t k = 0; k < results.size(); ++k) line << (k ? ", " : "") << number(results[k].probability);
      line << "], \"segments\": [";
      for (std::size_t k = 0; k < segments.size(); ++k) {
        line << (k ? ", " : "") << "[" << number(segments[k].startTime) << ", " << number(segments[k].endTime) << "]";
      }
      std::cout << line.str() << "]}\n" << std::flush;
    }
  } catch (const std::exception& error) {
    std::cerr << "sonmark-vad: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
