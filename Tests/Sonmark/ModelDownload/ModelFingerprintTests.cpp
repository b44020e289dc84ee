/*
 * Recomputes a model's fingerprint by a second route and checks which edits alter it. The helpers
 * build one text line per item (relative path, kind, size, modification and change time), and the
 * expected value is the first eight bytes of the SHA-256 of all lines, in hex. The fixture makes a
 * small package on disk, whose real timestamps go into those lines.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "Sonmark/ModelDownload/ModelFingerprint.h"
#include "Sonmark/Platform/Json.h"
#include "Support/TestEnvironment.h"

namespace fs = std::filesystem;
using namespace sonmark;
using namespace sonmark::testing;

namespace {

// Seconds from 1970 to 2001-01-01.
constexpr time_t kReference = 978307200;

// Counts from 2001 and keeps the nanoseconds as a fraction: a time of kReference + 20 gives "20".
std::string sinceReference(const timespec& time) {
  return json::decimalText(static_cast<double>(time.tv_sec - kReference) + static_cast<double>(time.tv_nsec) / 1e9);
}

// lstat() describes a symbolic link itself and not its target. Whatever is not a directory is
// labelled as a regular file.
std::string line(const fs::path& item, const std::string& relative) {
  struct stat info {};
  EXPECT_EQ(::lstat(item.c_str(), &info), 0) << item;
  return relative + "|" + (S_ISDIR(info.st_mode) ? "NSFileTypeDirectory" : "NSFileTypeRegular") + "|" +
         std::to_string(info.st_size) + "|" + sinceReference(info.st_mtim) + "|" + sinceReference(info.st_ctim) + "\n";
}

std::string firstEightBytesHex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Eight bytes make 16 digits, plus one place for the terminator. Each snprintf writes two digits
  // and a NUL, which the next one overwrites.
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 16);
}

class ModelFingerprintTests : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = environment_.root() / "Model.mlpackage";
    fs::create_directories(model_ / "Data" / "com.apple.CoreML" / "weights");
    std::ofstream(model_ / "Manifest.json") << "{}";
    std::ofstream(model_ / "Data" / "com.apple.CoreML" / "model.mlmodel") << "program";
    std::ofstream(model_ / "Data" / "com.apple.CoreML" / "weights" / "weight.bin") << "weights";
    // Its name sorts between "Data" and "Data/...", because '-' comes before '/' in ASCII. Without
    // it, the test of the order would prove little.
    std::ofstream(model_ / "Data-notes") << "notes";
  }

  ScopedTestEnvironment environment_;
  fs::path model_;
};

}  // namespace

TEST_F(ModelFingerprintTests, LinesOfEverythingBeneathInTheOrderOfTheirPaths) {
  // "Data" comes before "Data-notes" and that before "Data/com.apple.CoreML", though "Data|"
  // would sort after both: lines are ordered by relative path.
  std::vector<std::string> relatives;
  for (const auto& item : fs::recursive_directory_iterator(model_)) {
    relatives.push_back(item.path().lexically_relative(model_).string());
  }
  // Directory iteration has no defined order, so the paths are sorted here bytewise.
  std::sort(relatives.begin(), relatives.end());
  ASSERT_EQ(relatives.front(), "Data");
  ASSERT_EQ(relatives[1], "Data-notes");
  std::string text;
  for (const auto& relative : relatives) text += line(model_ / relative, relative);
  EXPECT_EQ(modelFingerprint(model_), firstEightBytesHex(text));

  // A single file is its own one line.
  const fs::path file = environment_.root() / "model.bin";
  std::ofstream(file) << "12345";
  setModificationTime(file, kReference + 20);
  // Only the first 32 characters are fixed. The change time that follows is set by the kernel and
  // cannot be chosen.
  EXPECT_EQ(line(file, "model.bin").substr(0, 32), "model.bin|NSFileTypeRegular|5|20");
  EXPECT_EQ(modelFingerprint(file), firstEightBytesHex(line(file, "model.bin")));
  EXPECT_THROW(modelFingerprint(environment_.root() / "nothing"), fs::filesystem_error);
}

TEST_F(ModelFingerprintTests, WhatChangesIt) {
  const fs::path program = model_ / "Data" / "com.apple.CoreML" / "model.mlmodel";
  // "program" and "PROGRAM" are both 7 bytes and the modification time is put back, so the change
  // time is the one field left to differ.
  const auto rewriteKeepingSizeAndTime = [&] {
    struct stat before {};
    ::lstat(program.c_str(), &before);
    // The kernel stamps changes at its clock's ticks: a change within the tick of the one
    // before keeps its time, so the rewrite is repeated until the next tick.
    for (struct stat now = before; now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                   now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
         ::lstat(program.c_str(), &now)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Opening for input and output does not truncate, so the bytes are overwritten in place.
      std::ofstream(program, std::ios::in | std::ios::out) << "PROGRAM";
      setModificationTime(program, before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
    }
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool changes;
  };
  // The top folder has no line of its own, so touching it, or adding hidden names to it, changes
  // nothing.
  const std::vector<Case> cases = {
      {"the folder touched", [&] { setModificationTime(model_, 1'700'000'000); }, false},
      {"hidden names at the top",
       [&] {
         std::ofstream(model_ / ".DS_Store") << "hidden";
         fs::create_directories(model_ / ".hidden");
         std::ofstream(model_ / ".hidden" / "x") << "hidden";
       },
       false},
      {"a file touched", [&] { setModificationTime(program, 1'700'000'000); }, true},
      {"a file rewritten in place, its size and time kept", rewriteKeepingSizeAndTime, true},
      {"a file added", [&] { std::ofstream(model_ / "Data" / "extra") << ""; }, true},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the edits pile up in the same folder.
    const std::string before = modelFingerprint(model_);
    c.change();
    EXPECT_EQ(modelFingerprint(model_) != before, c.changes) << c.what;
  }
}
