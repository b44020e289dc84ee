#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <vector>

namespace sonmark::testing {

// Writes interleaved frames as a WAV through libsndfile; `encoding` is a libsndfile subtype such
// as SF_FORMAT_FLOAT or SF_FORMAT_PCM_16.
inline void writeInterleavedWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int rate,
                                int channels, int encoding = SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | encoding;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  const auto frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  const sf_count_t written = sf_writef_float(file, interleaved.data(), frames);
  sf_close(file);
  ASSERT_EQ(written, frames);
}

// Writes mono samples as a WAV with every channel the same.
inline void writeWav(const std::filesystem::path& path, const std::vector<float>& mono, int rate, int channels,
                     int encoding = SF_FORMAT_FLOAT) {
  std::vector<float> interleaved;
  for (const float sample : mono) interleaved.insert(interleaved.end(), static_cast<std::size_t>(channels), sample);
  writeInterleavedWav(path, interleaved, rate, channels, encoding);
}

}  // namespace sonmark::testing
