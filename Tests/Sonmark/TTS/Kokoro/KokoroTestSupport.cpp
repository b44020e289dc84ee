#include "Sonmark/TTS/Kokoro/KokoroTestSupport.h"

namespace sonmark::testing {

namespace {

// Made before main, while TMPDIR is still the process's own.
const TemporaryDirectory fixtureFolder;

}  // namespace

const std::filesystem::path& preparedKokoroRepository() {
  static const std::filesystem::path repo = [] {
    kokoro::writeRepository(fixtureFolder.path() / "repo");
    return fixtureFolder.path() / "repo";
  }();
  return repo;
}

}  // namespace sonmark::testing
