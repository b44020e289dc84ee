#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <vector>

namespace sonmark::testing::granite {

// Writes mono samples as a 16-bit WAV with every channel the same, through libsndfile.
inline void writeWav(const std::filesystem::path& file, const std::vector<float>& mono, int rate, int channels) {
  std::vector<float> interleaved;
  for (const float sample : mono) interleaved.insert(interleaved.end(), static_cast<std::size_t>(channels), sample);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(handle, nullptr) << sf_strerror(nullptr);
  sf_writef_float(handle, interleaved.data(), static_cast<sf_count_t>(mono.size()));
  sf_close(handle);
}

}  // namespace sonmark::testing::granite
