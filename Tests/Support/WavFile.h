#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <vector>

namespace sonmark::testing {

// Writes mono samples as a WAV with every channel the same, through libsndfile; `encoding` is a
// libsndfile subtype such as SF_FORMAT_FLOAT or SF_FORMAT_PCM_16.
inline void writeWav(const std::filesystem::path& path, const std::vector<float>& mono, int rate, int channels,
                     int encoding = SF_FORMAT_FLOAT) {
  std::vector<float> interleaved;
  for (const float sample : mono) interleaved.insert(interleaved.end(), static_cast<std::size_t>(channels), sample);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | encoding;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(mono.size()));
  sf_close(file);
}

}  // namespace sonmark::testing
