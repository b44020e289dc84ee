/*
 * Checks that writeFileAtomically either replaces the whole contents of a file or leaves what was
 * there, for a plain write, a write cut short and a target that cannot be replaced. Each test
 * works in its own temporary folder and lists that folder after writing, so a leftover staging
 * file would show up as an extra entry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Sonmark/Platform/AtomicFile.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory folder;
  // Has to stay below folder: members are initialized in declaration order, and this initializer
  // reads folder.path().
  fs::path file = folder.path() / "voice.bin";
};

TEST_F(AtomicFileTest, WritesAndReplacesAFileLeavingNothingStaged) {
  writeFileAtomically(file, "first");
  EXPECT_EQ(contentsOf(file), "first");
  ::chmod(file.c_str(), 0600);
  // The length of 12 counts six letters, the zero byte and five more letters. Built from the
  // literal alone, the string would stop at "second".
  writeFileAtomically(file, std::string("second\0bytes", 12));
  EXPECT_EQ(contentsOf(file), std::string("second\0bytes", 12));
  // The mode 0600 set between the two writes has to survive the replacement.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  writeFileAtomically(file, "");
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(testing::sortedEntries(folder.path()), std::vector<std::string>{"voice.bin"});
}

TEST_F(AtomicFileTest, AWriteThatFailsPartWayLeavesTheEarlierFile) {
  writeFileAtomically(file, "earlier");
  try {
    const testing::ScopedFileSizeLimit limit(100);
    writeFileAtomically(file, std::string(1000, 'x'));
    ADD_FAILURE() << "the write past the limit succeeded";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), EFBIG);
  }
  EXPECT_EQ(contentsOf(file), "earlier");
  EXPECT_EQ(testing::sortedEntries(folder.path()), std::vector<std::string>{"voice.bin"});
}

TEST_F(AtomicFileTest, WhatCannotBeReplacedStaysAsItWas) {
  // A folder in the way is never taken for the file, and a missing folder is not made.
  fs::create_directory(file);
  std::ofstream(file / "inside.txt") << "kept";
  EXPECT_THROW(writeFileAtomically(file, "bytes"), fs::filesystem_error);
  EXPECT_EQ(contentsOf(file / "inside.txt"), "kept");
  EXPECT_EQ(testing::sortedEntries(folder.path()), std::vector<std::string>{"voice.bin"});
  EXPECT_THROW(writeFileAtomically(folder.path() / "absent" / "voice.bin", "bytes"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(folder.path() / "absent"));
}

}  // namespace
}  // namespace sonmark
