// hub-download <repo-id> <folder> <destination>: brings every file beneath one folder of a hub
// repository (the whole repository for "") into <destination> through the library's repository
// download, so that its listing and transfers can be checked against a real hub.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "Sonmark/ModelDownload/DownloadUtils.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: hub-download <repo-id> <folder> <destination>\n");
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: hub-download <repo-id> <folder> <destination>\n");
    return 2;
  }
  try {
    sonmark::DownloadUtils::downloadSubdirectory(argv[1], argv[2], std::filesystem::path(argv[3]));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
}
