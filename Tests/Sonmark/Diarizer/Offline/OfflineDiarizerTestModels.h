/*
 * Builds the files that offline diarizer tests load: a psi parameters file as JSON around base64
 * floats, and a repository folder with four model bundles. The bundles are written once into a
 * template folder, and installRepository copies that template below a test's own models root, so a
 * test can change its copy without touching the others.
 */
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/ModelDownload/Repo.h"
#include "Support/Fixtures/Diarizer/OfflineDiarizerFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing::offline {

// Base64 of the float32 values, broken into lines of 76 characters.
inline std::string base64Floats(const std::vector<float>& values) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The floats are copied in host byte order, four bytes each. One float gives 4 bytes: a full
  // group of three, then a single byte that ends in two padding signs, 8 characters in all.
  std::string bytes(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
    // bits of the block.
    uint32_t block = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) block |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) block |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(block >> 18) & 63];
    out += alphabet[(block >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(block >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[block & 63] : '=';
    // A full line is 76 characters plus its newline, hence 77. Groups add four characters and 76
    // is a multiple of four, so the remainder 76 is never skipped.
    if (out.size() % 77 == 76) out += "\n";
  }
  return out;
}

inline std::string psiJson(const std::string& base64) {
  std::string escaped;
  // A raw newline is not allowed inside a JSON string, so it becomes a backslash and an n. The
  // base64 alphabet holds nothing else that needs escaping.
  for (const char c : base64) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"tensors": {"psi": {"data_base64": ")" + escaped + R"(", "dtype": "float32"}}})";
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // loader opens the file. An existing file is truncated.
  std::ofstream(file, std::ios::binary) << text;
}

// The four bundles and a psi file of 128 ones, written once per test program (first from the
// global test environment, before any test moves the temporary folder).
inline const std::filesystem::path& templateRepository() {
  // Static, so the folder outlives every test that copies from it.
  static const TemporaryDirectory folder;
  static const bool written = [] {
    const auto repository = folder.path() / "repo";
    std::filesystem::create_directories(repository);
    writeModelBundle(repository, segmentationFixture());
    writeModelBundle(repository, fbankFixture());
    writeModelBundle(repository, embeddingFixture());
    writeModelBundle(repository, pldaFixture());
    writeText(repository / "plda-parameters.json", psiJson(base64Floats(std::vector<float>(128, 1.0f))));
    return true;
  }();
  (void)written;
  static const auto path = folder.path() / "repo";
  return path;
}

// The repository folder of a models root, filled from the template.
inline std::filesystem::path installRepository(const std::filesystem::path& root) {
  const auto repository = root / Repo(Repo::diarizer).folderName();
  std::filesystem::create_directories(repository);
  // Overwriting lets a test install twice into the same root; without it the second copy would
  // fail on the existing files.
  std::filesystem::copy(templateRepository(), repository, std::filesystem::copy_options::recursive |
                                                              std::filesystem::copy_options::overwrite_existing);
  return repository;
}

}  // namespace sonmark::testing::offline
