// A second process for the compiled-model cache's cross-process tests.
//   compile-lock-child hold <lock folder> <announce file>
//     takes the lock, writes its pid to the announce file and holds the lock until killed;
//   compile-lock-child compile <family> <package> <artifacts folder>
//     gets the package's compiled model (units "ane") and prints "compiled=1" when it compiled.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Sonmark/ModelDownload/CompiledModelCache.h"

namespace fs = std::filesystem;
using namespace sonmark;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) {
    CompiledModelLock lock(argv[2]);
    const std::string announce = argv[3];
    std::ofstream(announce + ".part") << ::getpid();
    fs::rename(announce + ".part", announce);
    for (;;) ::pause();
  }
  if (mode == "compile" && argc == 5) {
    int compiled = 0;
    CompiledModelCache cache({argv[2], true, true, {{}, [&](auto&, auto&) { ++compiled; }, {}}, {}});
    cache.compiledModelURL(argv[3], argv[4], MLComputeUnits::cpuAndNeuralEngine);
    std::printf("compiled=%d\n", compiled);
    return 0;
  }
  const bool asked = mode == "--help" || mode == "-h";
  std::fprintf(asked ? stdout : stderr,
               "usage: compile-lock-child hold <lock> <announce> | compile <family> <package> <folder>\n");
  return asked ? 0 : 2;
}
