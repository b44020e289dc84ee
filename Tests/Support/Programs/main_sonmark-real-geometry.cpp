// Writes the real-geometry fixture networks into a folder, each as <folder>/<network>/ holding its
// TorchScript bundle and forward.py (its source), for Apple's converter to rebuild.
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "Support/Fixtures/RealGeometryFixtures.h"

namespace {

int usage(bool asked = false) {
  (asked ? std::cout : std::cerr) << "usage: sonmark-real-geometry <folder> [network ...]\n"
                                     "       sonmark-real-geometry --list\n";
  return asked ? 0 : 2;
}

}  // namespace

// Flags are recognised only as the first argument: "out --list" looks for a network called
// "--list" and exits with 2.
int main(int argc, char** argv) {
  using sonmark::testing::realGeometryNetworks;
  if (argc < 2) return usage();
  const std::string first = argv[1];
  if (first == "-h" || first == "--help") return usage(true);
  if (first == "--list") {
    for (const auto& network : realGeometryNetworks()) std::cout << network.name << "\n";
    return 0;
  }
  // Empty when only the folder is given, and an empty set selects every network below.
  std::set<std::string> wanted(argv + 2, argv + argc);
  for (const auto& name : wanted) {
    bool known = false;
    for (const auto& network : realGeometryNetworks()) known = known || network.name == name;
    // The name check finishes before the first write, so one unknown name among several means that
    // none is written.
    if (!known) {
      std::cerr << "sonmark-real-geometry: unknown network '" << name << "' (see --list)\n";
      return 2;
    }
  }
  try {
    for (const auto& network : realGeometryNetworks()) {
      if (!wanted.empty() && !wanted.count(network.name)) continue;
      // The writer gets the root folder, not the network's own; the path printed next is put
      // together separately and must match where the writer places its files.
      sonmark::testing::writeRealGeometryNetwork(first, network);
      std::cout << "Wrote " << network.name << " to " << (std::filesystem::path(first) / network.name).string() << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "sonmark-real-geometry: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
