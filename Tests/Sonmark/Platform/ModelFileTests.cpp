/*
 * Checks the two ways of getting at a model file, reading it whole into a string and opening it as
 * a C stream, against real files, links, folders, FIFOs and devices. Refusals are told apart by
 * the reason in ModelFileError, which failure() extracts for the reading side; the stream tests
 * catch the error themselves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Sonmark/Platform/ModelFile.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using Reason = ModelFileError::Reason;

class ModelFileTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory folder;

  fs::path write(const std::string& name, const std::string& contents) {
    const fs::path file = folder.path() / name;
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  // Also checks that the error carries the path as it was passed in, both as a field and in its
  // message. A read that succeeds is recorded as a test failure, and the value returned then just
  // completes the function.
  static Reason failure(const fs::path& file, std::size_t maxBytes = defaultModelFileLimit) {
    try {
      readModelFile(file, maxBytes);
    } catch (const ModelFileError& error) {
      EXPECT_EQ(error.file(), file);
      EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
      return error.reason();
    }
    ADD_FAILURE() << "read " << file;
    return Reason::unreadable;
  }
};

TEST_F(ModelFileTest, ReadsRegularFilesAndLinksToThemWhole) {
  // The NUL in the middle needs the explicit length of 12, 7 + 1 + 4 bytes, and shows that reading
  // does not stop at it.
  const std::string contents = std::string("{\"a\":1}\0tail", 12);
  const fs::path file = write("vocab.json", contents);
  EXPECT_EQ(readModelFile(file), contents);
  EXPECT_EQ(readModelFile(file, contents.size()), contents);  // the bound itself is allowed
  EXPECT_EQ(readModelFile(write("empty.json", "")), "");
  fs::create_symlink(file, folder.path() / "linked.json");
  EXPECT_EQ(readModelFile(folder.path() / "linked.json"), contents);
}

TEST_F(ModelFileTest, RefusesWhatIsNotARegularFileBeforeReadingIt) {
  // A FIFO nobody writes to, and links to endless devices: each fails at once instead of
  // blocking or reading without end.
  const fs::path fifo = folder.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Links are followed, so what counts is the kind of the target: a link to a regular file is
  // read, a link to a FIFO or device is not.
  fs::create_symlink(fifo, folder.path() / "fifo-link.json");
  fs::create_symlink("/dev/zero", folder.path() / "zero.json");
  fs::create_symlink("/dev/urandom", folder.path() / "random.json");
  fs::create_directory(folder.path() / "folder.json");
  for (const char* name : {"fifo.json", "fifo-link.json", "zero.json", "random.json", "folder.json"}) {
    EXPECT_EQ(failure(folder.path() / name), Reason::notRegularFile) << name;
    try {
      // Should the open succeed, the stream is closed first and the next line reports it.
      std::fclose(openModelFileStream(folder.path() / name));
      ADD_FAILURE() << "opened " << name;
    } catch (const ModelFileError& error) {
      EXPECT_EQ(error.reason(), Reason::notRegularFile) << name;
    }
  }
}

TEST_F(ModelFileTest, OpensRegularFilesAsStreams) {
  const std::string contents(200, 'x');
  std::FILE* stream = openModelFileStream(write("model.arpa", contents));
  // Larger than the file on purpose: fread then stops at the end of the file after 200 bytes, and
  // surplus bytes would show up in the comparison.
  std::string read(300, '\0');
  read.resize(std::fread(read.data(), 1, read.size(), stream));
  std::fclose(stream);
  EXPECT_EQ(read, contents);
  try {
    openModelFileStream(folder.path() / "absent.arpa");
    ADD_FAILURE();
  } catch (const ModelFileError& error) {
    EXPECT_EQ(error.reason(), Reason::missing);
  }
}

TEST_F(ModelFileTest, MissingAndOversizedFilesHaveTheirOwnReasons) {
  EXPECT_EQ(failure(folder.path() / "absent.json"), Reason::missing);
  EXPECT_EQ(failure(folder.path() / "absent" / "deeper.json"), Reason::missing);
  // The link itself exists, but its target does not, and that counts as missing.
  fs::create_symlink(folder.path() / "absent.json", folder.path() / "dangling.json");
  EXPECT_EQ(failure(folder.path() / "dangling.json"), Reason::missing);
  // One byte over the limit; together with the read at exactly its own size above, this fixes the
  // bound as inclusive.
  EXPECT_EQ(failure(write("big.json", std::string(101, 'x')), 100), Reason::tooLarge);
}

}  // namespace
}  // namespace sonmark
