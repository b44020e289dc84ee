/*
 * Supplies the long-audio tests with model sets, managers, synthetic speech and the token list
 * that speech should produce. Models are written to disk through modelFolder, once for each name,
 * and then loaded from there by the functions that return AsrModels. spokenAudio and spokenTokens
 * are a pair built on the same schedule, and resultTokens brings a transcript into the same form,
 * so a test can compare the two lists directly. The remaining helpers write WAV files and list
 * leftover streaming files.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/Platform/Folders.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing::longaudio {

// A model folder written once per process and kept until it ends.
inline std::filesystem::path modelFolder(const std::string& name,
                                         const std::function<void(const std::filesystem::path&)>& write) {
  // One root serves the whole process and is shared by the files that include this header, since
  // the function is inline. The name is the key: a second call with the same name gets the
  // existing folder and its write function is not run.
  static TemporaryDirectory root;
  const auto folder = root.path() / name;
  if (!std::filesystem::exists(folder)) {
    // Written beside and renamed, so a failed write is not mistaken for a finished folder.
    const auto partial = root.path() / (name + ".partial");
    std::filesystem::remove_all(partial);
    write(partial);
    std::filesystem::rename(partial, folder);
  }
  return folder;
}

inline AsrModels speakableModels(AsrModelVersion version = AsrModelVersion::v3) {
  const auto folder = modelFolder("set-" + std::string(version.name()), [version](const std::filesystem::path& folder) {
    parakeet::writeModelSet(folder, {version});
  });
  return AsrModels::loadLocalOnly(folder, version);
}

// The v3 set whose preprocessor fails on any sample above 50 (a level no spoken frame uses).
inline AsrModels modelsFailingOnMarker() {
  const auto folder = modelFolder("failing", [](const std::filesystem::path& folder) {
    parakeet::writeModelSet(folder, {AsrModelVersion::v3});
    auto failing = parakeet::preprocessorFixture();
    const std::string body = "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n";
    const auto at = failing.source.find(body);
    // The assertion goes in as the first statement of forward, so the text searched for must match
    // the fixture's signature line exactly, newline included.
    failing.source.insert(at + body.size(),
                          "    assert not bool(torch.any(inputs[\"audio_signal\"] > 50.0)), \"injected preprocessor failure\"\n");
    // The working preprocessor goes first, so the set cannot keep it beside the failing one.
    std::filesystem::remove_all(folder / "Preprocessor.mlmodelc");
    writeModelBundle(folder, failing);
  });
  return AsrModels::loadLocalOnly(folder, AsrModelVersion::v3);
}

inline std::unique_ptr<AsrManager> makeManager(const AsrModels& models, ASRConfig config = ASRConfig::defaultConfig()) {
  auto manager = std::make_unique<AsrManager>(config);
  manager->initialize(models);
  return manager;
}

// Tokens every `every` frames from frame 3 on, cycling through a-z and ▁a-▁z, each one frame
// long, with a confidence that varies so that misplaced tokens show.
inline std::vector<float> spokenAudio(int64_t sampleCount, int64_t every = 7) {
  std::vector<float> samples(static_cast<std::size_t>(sampleCount), 0.0f);
  int64_t n = 0;
  // The bound leaves at least one whole frame after the last token. With 16000 samples, frame 10
  // fits because 12 × 1280 = 15360, while frame 17 does not, so tokens stand at frames 3 and 10.
  for (int64_t frame = 3; (frame + 2) * parakeet::kSamplesPerFrame <= sampleCount; frame += every, ++n) {
    // Even and odd turns use different id ranges: the sequence starts 101, 2, 103, 4. Confidence
    // runs from 0.5 to 0.9 and starts again every five tokens.
    const int64_t id = (n % 2 == 0) ? 101 + n % 26 : 1 + n % 26;
    parakeet::writeFrame(samples, frame, {id, 1, 0.5f + static_cast<float>(n % 5) / 10.0f});
  }
  samples.resize(static_cast<std::size_t>(sampleCount));
  return samples;
}

// (token id, frame) of every spoken token of spokenAudio.
inline std::vector<std::pair<int64_t, int64_t>> spokenTokens(int64_t sampleCount, int64_t every = 7) {
  std::vector<std::pair<int64_t, int64_t>> tokens;
  int64_t n = 0;
  // Bound, step and id formula must stay the same as in spokenAudio, or correct transcripts will
  // fail. 480000 samples give 53 tokens, the last at frame 367.
  for (int64_t frame = 3; (frame + 2) * parakeet::kSamplesPerFrame <= sampleCount; frame += every, ++n) {
    tokens.emplace_back((n % 2 == 0) ? 101 + n % 26 : 1 + n % 26, frame);
  }
  return tokens;
}

inline std::vector<std::pair<int64_t, int64_t>> resultTokens(const ASRResult& result) {
  std::vector<std::pair<int64_t, int64_t>> tokens;
  for (const auto& t : result.tokenTimings.value_or(std::vector<TokenTiming>{})) {
    // A frame lasts 1280 / 16000 = 0.08 s. Rounding rather than truncating keeps a quotient just
    // under a whole number from landing one frame early.
    tokens.emplace_back(t.tokenId, static_cast<int64_t>(std::llround(t.startTime / 0.08)));
  }
  return tokens;
}

// Appends the lowest byte first, so 16 in four bytes becomes 10 00 00 00 in hex. At most four
// bytes may be asked for, as a 32-bit value cannot be shifted further.
inline void putLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 32-bit float WAV with the samples in every channel.
inline void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate,
                          std::uint16_t channels = 1) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * channels * 4);
  std::string bytes = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus the data. Sizes are
  // 32-bit fields, which limits the audio to less than 4 GiB.
  putLE(bytes, 36 + dataBytes, 4);
  bytes += "WAVEfmt ";
  putLE(bytes, 16, 4);
  putLE(bytes, 3, 2);
  putLE(bytes, channels, 2);
  putLE(bytes, rate, 4);
  putLE(bytes, rate * channels * 4, 4);
  putLE(bytes, channels * 4, 2);
  putLE(bytes, 32, 2);
  bytes += "data";
  putLE(bytes, dataBytes, 4);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::vector<float> interleaved;
  interleaved.reserve(samples.size() * channels);
  for (float v : samples) {
    // Two samples a, b in two channels become a a b b.
    for (std::uint16_t c = 0; c < channels; ++c) interleaved.push_back(v);
  }
  out.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * 4));
}

inline std::vector<std::filesystem::path> streamingTemporaryFiles() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields an empty list instead of an
  // exception. The order of entries is unspecified, so callers should not depend on it.
  for (const auto& entry : std::filesystem::directory_iterator(Folders::temporary(), ec)) {
    if (entry.path().filename().string().rfind("sonmark-streaming-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

}  // namespace sonmark::testing::longaudio
