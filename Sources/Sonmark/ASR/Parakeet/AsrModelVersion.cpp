/*
 * Maps each model variant to its names and, for some, to a download address. The names are fixed
 * tables, while the host is process-wide state behind one mutex, read whenever an address is
 * built.
 */
#include "Sonmark/ASR/Parakeet/AsrModelVersion.h"

#include <mutex>

namespace sonmark {

namespace {

// Function-local statics are built on first use, so the host can be read or set even during the
// initialisation of other globals.
std::mutex& hostMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& hostSetting() {
  static std::string host = "models.sonmark.org";
  return host;
}

}  // namespace

const std::array<AsrModelVersion, AsrModelVersion::caseCount>& AsrModelVersion::allCases() {
  static const std::array<AsrModelVersion, caseCount> cases{v2, v3, tdtCtc110m, tarnParakeetMini, tarnParakeetPico,
                                                            tarnParakeetPro};
  return cases;
}

const char* AsrModelVersion::name() const {
  switch (value_) {
    case v2: return "v2";
    case v3: return "v3";
    case tdtCtc110m: return "tdtCtc110m";
    case tarnParakeetMini: return "tarnParakeetMini";
    case tarnParakeetPico: return "tarnParakeetPico";
    case tarnParakeetPro: return "tarnParakeetPro";
  }
  return "unknown";
}

const char* AsrModelVersion::folderName() const {
  switch (value_) {
    case v2: return "parakeet-tdt-0.6b-v2-coreml";
    case v3: return "parakeet-tdt-0.6b-v3-coreml";
    case tdtCtc110m: return "parakeet-tdt-ctc-110m";
    case tarnParakeetMini: return "tarn-parakeet-mini-coreml";
    case tarnParakeetPico: return "tarn-parakeet-pico-coreml";
    case tarnParakeetPro: return "tarn-parakeet-pro-coreml";
  }
  // Reached only when the value matches none of the enumerators.
  return "";
}

std::optional<std::string> AsrModelVersion::hostedModelArchiveURL() const {
  const char* path = nullptr;
  switch (value_) {
    case tarnParakeetMini: path = "/parakeet/tarn-mini/1.0.0/tarn-parakeet-mini-coreml.tar"; break;
    case tarnParakeetPico: path = "/parakeet/tarn-pico/1.0.0/tarn-parakeet-pico-coreml.tar"; break;
    // Variants without an archive path, tarnParakeetPro among them, have no address.
    default: return std::nullopt;
  }
  // The host is read on each call, so a changed setting shows in the next address but not in
  // strings already returned.
  return "https://" + hostedModelPackHost() + path;
}

std::string AsrModelVersion::hostedModelPackHost() {
  std::lock_guard lock(hostMutex());
  // The return value is copied while the lock is held; a reference would outlive it.
  return hostSetting();
}

void AsrModelVersion::setHostedModelPackHost(std::string host) {
  std::lock_guard lock(hostMutex());
  hostSetting() = std::move(host);
}

}  // namespace sonmark
