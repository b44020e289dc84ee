// sonmark-coreml-census <folder-or-bundle>…: what each bundle found holds and needs, and whether
// this runtime can run it. Exits 1 when any bundle cannot be run, 2 on a usage error; --help or -h
// prints the usage and exits 0.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "Sonmark/Platform/CoreML/Census.h"
#include "Sonmark/Platform/ModelRuntime/MLProgramBundle.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"

SONMARK_OPENMP_WAIT_POLICY_AT_START();

namespace {

constexpr const char* kUsage = "usage: sonmark-coreml-census <folder-or-bundle>...\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  if (const std::string first = argv[1]; first == "--help" || first == "-h") {
    std::cout << kUsage;
    return 0;
  }
  namespace coreml = sonmark::coreml;
  bool allRun = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
      std::cerr << "sonmark-coreml-census: " << path.string() << " does not exist\n";
      return 2;
    }
    const auto bundles = coreml::findBundles(path);
    if (bundles.empty()) std::cout << path.string() << ": no bundles\n";
    for (const auto& bundle : bundles) {
      const coreml::BundleCensus census = coreml::takeCensus(bundle, sonmark::mlmodel::unsupportedConstructs);
      std::cout << coreml::describeCensus(census);
      allRun = allRun && census.runnable();
    }
  }
  std::cout.flush();
  return allRun ? 0 : 1;
}
