// Compiles model packages into compiled bundles with the library's own compiler, as a user's
// download is compiled, for the exporters of public checkpoints.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace fs = std::filesystem;

namespace {

int usage(bool asked = false) {
  (asked ? std::cout : std::cerr) << "usage: sonmark-compile <package.mlpackage> <target.mlmodelc> [...]\n"
                                     "Compiles each package and puts the compiled bundle at its target, "
                                     "replacing what is there.\n";
  return asked ? 0 : 2;
}

// The compiler writes into a fresh temporary folder, which may be on another file system.
void place(const fs::path& compiled, const fs::path& target) {
  fs::remove_all(target);
  if (!target.parent_path().empty()) fs::create_directories(target.parent_path());
  std::error_code error;
  fs::rename(compiled, target, error);
  if (error) {
    fs::copy(compiled, target, fs::copy_options::recursive);
    fs::remove_all(compiled);
  }
  fs::remove_all(compiled.parent_path());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) return usage(true);
  if (argc < 3 || argc % 2 != 1) return usage();
  try {
    for (int i = 1; i < argc; i += 2) {
      place(sonmark::compileModel(argv[i]), argv[i + 1]);
      std::cout << "Compiled " << argv[i] << " into " << argv[i + 1] << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "sonmark-compile: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
