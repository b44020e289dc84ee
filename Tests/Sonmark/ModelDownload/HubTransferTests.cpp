/*
 * Checks which relative paths escapesFolder() refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonmark/ModelDownload/HubTransfer.h"

namespace sonmark {
namespace {

TEST(HubTransferTest, PathsThatCouldLeaveTheirFolder) {
  struct Case {
    std::string path;
    bool escapes;
  };
  // "..hidden" passes because only a whole component counts as "..". "a/.." is refused though it
  // stays inside, as are empty components, backslashes and an embedded NUL.
  const std::vector<Case> cases = {
      {"tokenizer.json", false},
      {"a.mlpackage/Data/weights.bin", false},
      {"..hidden/x", false},
      {"", true},
      {"/etc/passwd", true},
      {"a/../../x", true},
      {"..", true},
      {"a/..", true},
      {"a/./b", true},
      {"./a", true},
      {"a//b", true},
      {"a/", true},
      {"a\\..\\b", true},
      {std::string("a\0/b", 4), true},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadUtils::escapesFolder(c.path), c.escapes) << c.path;
}

}  // namespace
}  // namespace sonmark
