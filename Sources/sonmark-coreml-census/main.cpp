// sonmark-coreml-census <folder-or-bundle>…: what each bundle found holds and needs, and whether
// this runtime can run it. Exits 1 when any bundle cannot be run, 2 on a usage error.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "Sonmark/Platform/CoreML/Census.h"
#include "Sonmark/Platform/ModelRuntime/MLProgramBundle.h"
#include "Sonmark/Platform/ModelRuntime/OpenMPWaitPolicy.h"

SONMARK_OPENMP_WAIT_POLICY_AT_START();

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: sonmark-coreml-census <folder-or-bundle>...\n";
    return 2;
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
