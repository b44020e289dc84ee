// Transcribes recordings with a Parakeet model folder through AsrManager, or through the
// sliding-window manager fed one-second buffers as a live source would, and prints one JSON line
// per recording: its sample count, the seconds the transcription took, the text and, in batch,
// the token ids, so that an exported checkpoint can be compared with its reference. The models
// load once for all recordings: a first load of a large encoder takes minutes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Platform/Audio/AudioFormat.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"
#include "Sonmark/Streaming/SlidingWindowAsrManager.h"

SONMARK_OPENMP_WAIT_POLICY_AT_START();

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: sonmark-transcribe <model-folder> [--batch | --streaming | --one-thread] <audio> ...\n"
    "<model-folder> holds Preprocessor, Encoder, Decoder and JointDecision (.mlmodelc) and\n"
    "parakeet_vocab.json. Each audio file is read as the library reads it (16 kHz mono). A mode\n"
    "applies to the files after it: --batch (the default) runs AsrManager on the whole recording;\n"
    "--one-thread does the same with every prediction of the calling thread on exactly one thread\n"
    "(a recording of one window runs wholly there); --streaming feeds the sliding-window manager\n"
    "(its streaming preset) one-second buffers and prints its final transcript. Prints one JSON\n"
    "object per file: {\"path\", \"mode\", \"samples\", \"seconds\", \"text\", \"tokens\" (not\n"
    "streaming)}\n";

// One second at the 16 kHz rate that pcmBuffer declares.
constexpr std::size_t kBufferSamples = 16000;

// Copies the samples into a new mono float buffer, so the result does not point into the caller's
// vector.
std::shared_ptr<const sonmark::AudioPCMBuffer> pcmBuffer(const float* samples, std::size_t count) {
  const auto format = sonmark::AudioFormat::make(sonmark::AudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  auto buffer = sonmark::AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(count));
  // A null buffer becomes an exception that main's handler reports, which ends the whole run.
  if (!buffer) throw std::bad_alloc();
  std::copy(samples, samples + count, buffer->floatChannelData()[0]);
  buffer->setFrameLength(static_cast<std::uint32_t>(count));
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  // Each file keeps the mode in force where it was named: "a.wav --streaming b.wav" runs a.wav in
  // batch and b.wav in streaming.
  std::vector<std::pair<std::string, std::string>> files;  // mode, path
  std::string mode = "batch";
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--batch" || argument == "--streaming" || argument == "--one-thread") {
      // Dropping the two dashes gives the exact strings compared in the loop below and printed as
      // "mode".
      mode = argument.substr(2);
    } else {
      files.emplace_back(mode, argument);
    }
  }
  // The model folder takes argv[1], so at least one more argument is needed; the second test
  // catches a command that names modes but no audio.
  if (argc < 3 || files.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    sonmark::MLModelConfiguration configuration;
    configuration.computeUnits = sonmark::MLComputeUnits::cpuAndNeuralEngine;
    const auto models = sonmark::AsrModels::loadLocalOnly(fs::path(argv[1]), sonmark::AsrModelVersion::tarnParakeetPro,
                                                          configuration);
    // This manager serves every batch and one-thread file, and the streaming windows start from
    // the same loaded models.
    sonmark::AsrManager manager(sonmark::ASRConfig::defaultConfig());
    manager.initialize(models);
    const sonmark::AudioConverter converter;
    // This mode belongs to the file and hides the outer variable, which by now holds the last
    // option given.
    for (const auto& [mode, file] : files) {
      // Reading and resampling happen before the clock starts, so "seconds" leaves them out.
      const std::vector<float> samples = converter.resampleAudioFile(fs::path(file));
      nlohmann::json line{{"path", file}, {"mode", mode}, {"samples", samples.size()}};
      // Declared in the loop body so that the setting lasts until this file is done and is dropped
      // before the next; it stays empty in the other modes.
      std::optional<sonmark::ScopedIntraOpThreads> oneThread;
      if (mode == "one-thread") oneThread.emplace(1, true);
      const auto start = std::chrono::steady_clock::now();
      if (mode == "streaming") {
        // Each recording gets a window of its own, and the time to make and start it counts
        // towards "seconds".
        auto window = sonmark::SlidingWindowAsrManager::make(sonmark::SlidingWindowAsrConfig::streaming());
        window->start(models, sonmark::AudioSource::system);
        // The last buffer may be short: 40000 samples go in as 16000, 16000 and 8000. An empty
        // recording sends none and goes straight to finish().
        for (std::size_t at = 0; at < samples.size(); at += kBufferSamples) {
          window->streamAudio(pcmBuffer(samples.data() + at, std::min(kBufferSamples, samples.size() - at)));
        }
        line["text"] = window->finish();
      } else {
        const auto result = manager.transcribe(std::span<const float>(samples), sonmark::AudioSource::system);
        line["text"] = result.text;
        std::vector<int64_t> tokens;
        // When the result has no timings, the loop runs over an empty vector and "tokens" is still
        // printed, as an empty array.
        for (const auto& timing : result.tokenTimings.value_or(std::vector<sonmark::TokenTiming>{})) {
          tokens.push_back(timing.tokenId);
        }
        line["tokens"] = tokens;
      }
      line["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Flushed per file, so a reader sees each result as soon as it is ready, and lines already
      // printed survive a later failure.
      std::cout << line.dump() << "\n" << std::flush;
    }
  } catch (const std::exception& error) {
    // The try block surrounds the whole loop, so the first recording that throws also stops those
    // after it.
    std::cerr << "sonmark-transcribe: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
