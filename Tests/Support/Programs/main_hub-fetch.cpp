// hub-fetch <url>: fetches one URL through the library's shared hub session and prints the
// status line and body. The shared session reads the proxy variables once per process, so
// proxy behaviour is tested through this separate program.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "Sonmark/ModelDownload/DownloadUtils.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: hub-fetch <url>\n");
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: hub-fetch <url>\n");
    return 2;
  }
  auto url = sonmark::URL::parse(argv[1]);
  if (!url) {
    std::fprintf(stderr, "not a URL: %s\n", argv[1]);
    return 2;
  }
  try {
    auto [body, response] = sonmark::DownloadUtils::fetchWithAuth(*url);
    std::cout << "status " << response.statusCode << "\n" << body << std::flush;
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
}
