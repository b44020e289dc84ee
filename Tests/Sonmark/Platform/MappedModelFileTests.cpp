/*
 * Maps small files from a temporary folder and checks the size and bytes seen through the mapping,
 * then checks that a missing path, a folder and a FIFO are each refused with the right reason.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Sonmark/Platform/ModelFile.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

// Returns the reason the constructor throws. If it does not throw, the failure is recorded and the
// value returned is one that no caller here expects.
ModelFileError::Reason mappingFailure(const fs::path& file) {
  try {
    MappedModelFile mapped(file);
  } catch (const ModelFileError& error) {
    EXPECT_EQ(error.file(), file);
    return error.reason();
  }
  ADD_FAILURE() << "expected ModelFileError for " << file;
  return ModelFileError::Reason::unreadable;
}

TEST(MappedModelFileTest, MapsRegularFilesAndRefusesEverythingElse) {
  testing::TemporaryDirectory folder;
  const fs::path file = folder.path() / "weights.bin";
  std::ofstream(file, std::ios::binary) << std::string("\x01\x02\x03", 3);
  {
    const MappedModelFile mapped(file);
    ASSERT_EQ(mapped.size(), 3u);
    EXPECT_EQ(mapped.data()[2], 3);
  }
  const fs::path empty = folder.path() / "empty.bin";
  std::ofstream(empty).close();
  // An empty file is accepted although mmap refuses a length of zero; its data is null, so readers
  // must go by the size.
  const MappedModelFile nothing(empty);
  EXPECT_EQ(nothing.size(), 0u);
  EXPECT_EQ(nothing.data(), nullptr);

  EXPECT_EQ(mappingFailure(folder.path() / "absent.bin"), ModelFileError::Reason::missing);
  EXPECT_EQ(mappingFailure(folder.path()), ModelFileError::Reason::notRegularFile);
  // A FIFO is refused before anything could block on it.
  const fs::path fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(mappingFailure(fifo), ModelFileError::Reason::notRegularFile);
}

}  // namespace
}  // namespace sonmark
