// Speaks a text with a Kokoro model folder through the library's Kokoro manager and writes the WAV:
//   sonmark-kokoro-say <model-folder> <out.wav> <text> [--voice <id>] [--record <folder>]
// The folder holds what the family reads from its cache folder: kokoro_21_5s.mlmodelc,
// kokoro_21_15s.mlmodelc, vocab_index.json, us_lexicon_cache.json and voices/<id>.json. The
// program runs in a private home whose Kokoro cache folder links to the folder's entries, and
// hands the manager the two bundles it loaded, so that nothing is downloaded.
// --record writes, for every model call, its inputs as raw float32 files <k>.<feature>.f32, and
// chunks.json with each chunk's variant, token count, text and sample file chunk-<k>.f32: what an
// exporter needs to run its reference on the very inputs (source noise included) the library drew.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"
#include "Sonmark/TTS/Kokoro/KokoroTtsManager.h"
#include "Support/Observers/ForwardRecorder.h"

SONMARK_OPENMP_WAIT_POLICY_AT_START();

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: sonmark-kokoro-say <model-folder> <out.wav> <text> [--voice <id>] [--record <folder>]\n";

void writeFloats(const fs::path& file, const std::vector<float>& values) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A private home whose Kokoro folder links to every entry of the model folder.
fs::path prepareHome(const fs::path& models) {
  if (std::getenv("XDG_CACHE_HOME") == nullptr && std::getenv("HOME") != nullptr) {
    // The runtime's choice of forms stays in the user's cache, so a second run is not timed again.
    setenv("XDG_CACHE_HOME", (fs::path(std::getenv("HOME")) / ".cache").c_str(), 1);
  }
  std::string pattern = (fs::temp_directory_path() / "sonmark-kokoro-say-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary home");
  const fs::path home = pattern;
  const fs::path kokoro = home / ".cache" / "sonmark" / "Models" / "kokoro";
  fs::create_directories(kokoro);
  for (const auto& entry : fs::directory_iterator(models)) {
    fs::create_symlink(fs::absolute(entry.path()), kokoro / entry.path().filename());
  }
  setenv("HOME", home.c_str(), 1);
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 4) {
    std::cerr << kUsage;
    return 2;
  }
  const fs::path models = fs::absolute(argv[1]);
  const fs::path output = fs::absolute(argv[2]);
  const std::string text = argv[3];
  std::string voice = "af_heart";
  std::optional<fs::path> record;
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--voice" && i + 1 < argc) {
      voice = argv[++i];
    } else if (option == "--record" && i + 1 < argc) {
      record = fs::absolute(argv[++i]);
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  fs::path home;
  try {
    home = prepareHome(models);
    sonmark::TtsModels::ModelMap loaded;
    for (const auto variant : sonmark::KokoroVariant::allCases()) {
      loaded[variant] = sonmark::MLModel::load(models / sonmark::ModelNames::TTS::bundle(variant));
    }
    sonmark::KokoroTtsManager manager(voice);
    manager.initialize(sonmark::TtsModels(loaded), {voice});

    std::optional<sonmark::testing::ForwardRecorder> recorder;
    if (record) recorder.emplace(std::vector<std::string>{"input_ids"});
    sonmark::KokoroTtsRequest request;
    request.voice = voice;
    const auto result = manager.synthesizeDetailed(text, request);
    std::ofstream(output, std::ios::binary)
        .write(reinterpret_cast<const char*>(result.audio.data()), static_cast<std::streamsize>(result.audio.size()));

    if (record) {
      fs::create_directories(*record);
      const auto calls = recorder->calls("input_ids");
      for (std::size_t k = 0; k < calls.size(); ++k) {
        for (const auto& [name, values] : calls[k]) writeFloats(*record / (std::to_string(k) + "." + name + ".f32"), values);
      }
      nlohmann::json chunks = nlohmann::json::array();
      for (const auto& chunk : result.chunks) {
        const std::string file = "chunk-" + std::to_string(chunk.index) + ".f32";
        writeFloats(*record / file, chunk.samples);
        chunks.push_back({{"index", chunk.index},
                          {"variant", chunk.variant == sonmark::KokoroVariant::fifteenSecond ? "15s" : "5s"},
                          {"tokenCount", chunk.tokenCount},
                          {"text", chunk.text},
                          {"samples", file}});
      }
      std::ofstream(*record / "chunks.json") << nlohmann::json{{"calls", calls.size()}, {"chunks", chunks}}.dump(2);
    }
    std::cout << "Wrote " << output.string() << " (" << result.chunks.size() << " chunk(s))\n";
  } catch (const std::exception& error) {
    std::cerr << "sonmark-kokoro-say: " << error.what() << "\n";
    if (!home.empty()) fs::remove_all(home);
    return 1;
  }
  fs::remove_all(home);
  return 0;
}
