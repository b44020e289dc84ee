/*
 * Runs one speech worker: it loads a model folder, announces "ready", then turns each
 * length-prefixed block of samples from standard input into one "result" line on standard output.
 * The loop handles one frame at a time, so replies keep the order of the frames. Whatever is
 * thrown on the way ends in runWorker, which logs it, sends a bare "error" line and returns 1.
 */
#include "SpeechWorker/SpeechWorker.h"

#include <unistd.h>

#include <exception>
#include <filesystem>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "SpeechWorker/WorkerProtocol.h"

namespace sonmark::worker {
namespace {

void run(int argc, char** argv) {
  if (argc != 2) throw WorkerException(WorkerError::invalidArgument);
  const std::filesystem::path folder(argv[1]);

  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  const auto models = AsrModels::loadLocalOnly(folder, AsrModelVersion::tarnParakeetPro, configuration);

  AsrManager manager(ASRConfig::defaultConfig());
  manager.initialize(models);
  send(STDOUT_FILENO, {"ready", std::nullopt});

  for (;;) {
    // Input may end only here: a close before the first length byte is the normal way out, while
    // one inside the length or the payload throws truncatedInput.
    const auto lengthBytes = readExactly(STDIN_FILENO, 4, true);
    if (!lengthBytes) return;
    const std::uint32_t length = validatedFrameLength(lengthBytes->data());
    const auto payload = readExactly(STDIN_FILENO, length, false);
    const auto samples = samplesFromPayload(*payload);
    const auto result = manager.transcribe(samples, AudioSource::microphone);
    send(STDOUT_FILENO, {"result", removeUnknownMarks(result.text)});
  }
}

}  // namespace

int runWorker(int argc, char** argv) {
  try {
    run(argc, argv);
    return 0;
  } catch (const std::exception& error) {
    // The reason never goes to the host, nor to standard error; only the system log has it.
    AppLogger("SpeechWorker").info(std::string("Worker failed: ") + error.what());
  } catch (...) {
    AppLogger("SpeechWorker").info("Worker failed");
  }
  try {
    send(STDOUT_FILENO, {"error", std::nullopt});
  } catch (...) {
  }
  return 1;
}

}  // namespace sonmark::worker
