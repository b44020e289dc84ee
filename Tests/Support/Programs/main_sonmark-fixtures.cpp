// Writes fixture model sets into a folder, for demos and manual runs.
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "Support/Fixtures/FixtureModels.h"

namespace {

// On a request for help the usage goes to standard output and the exit is clean.
int usage(bool asked = false) {
  (asked ? std::cout : std::cerr) << "usage: sonmark-fixtures <folder> [set ...]\n"
                                     "       sonmark-fixtures --list\n"
                                     "Writes every set (or the named ones) into <folder>/<set>/. With "
                                     "SONMARK_FIXTURE_FORM=mlprogram\n"
                                     "the bundles hold the same networks as compiled ML programs.\n";
  // Misuse exits with 2, which keeps it apart from the 1 returned when writing fails.
  return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  using sonmark::testing::fixtureSets;
  if (argc < 2) return usage();
  const std::string first = argv[1];
  if (first == "--list") {
    for (const auto& set : fixtureSets()) std::cout << set.name << "\t" << set.summary << "\n";
    return 0;
  }
  if (first == "-h" || first == "--help") return usage(true);
  // With only a folder given, argv + 2 equals argv + argc and the set is empty, which the write
  // loop reads as every set. A name given twice collapses into one.
  std::set<std::string> wanted(argv + 2, argv + argc);
  // All names are checked before anything is written, so a misspelt one leaves the folder
  // untouched.
  for (const auto& name : wanted) {
    bool known = false;
    for (const auto& set : fixtureSets()) known = known || set.name == name;
    if (!known) {
      std::cerr << "sonmark-fixtures: unknown set '" << name << "' (see --list)\n";
      return 2;
    }
  }
  try {
    for (const auto& set : fixtureSets()) {
      // Sets are written in the order of fixtureSets(), not in the order of the command line.
      if (!wanted.empty() && !wanted.count(set.name)) continue;
      const std::filesystem::path folder = std::filesystem::path(first) / set.name;
      std::filesystem::create_directories(folder);
      set.write(folder);
      std::cout << "Wrote " << set.name << " to " << folder.string() << "\n";
    }
  } catch (const std::exception& error) {
    // Sets written before the failure stay on disk.
    std::cerr << "sonmark-fixtures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
