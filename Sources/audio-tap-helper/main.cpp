// audio-tap-helper: captures what other applications play (tap), reports which processes
// record audio (calls), or says what the system offers (probe). Started by the host
// application, which reads raw samples or JSON reports from standard output and JSON status
// lines from standard error, and ends it by closing standard input or by a signal.

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioHAL.h"
#include "HelperProtocol/ReplyWriter.h"
#include "CommandLine.h"
#include "PulseConnection.h"
#include "StreamingResampler.h"
#include "SystemTap.h"

using namespace sonmark::audiotap;
using nlohmann::json;

namespace {

constexpr const char* clientName = "audio-tap-helper";

// Capture needs only a reachable sound server, which is checked when the tap starts.
bool tapSupported() { return true; }
bool narrowSupported() { return true; }

// The running kernel's version as major.minor.patch.
std::string systemVersion() {
  utsname names{};
  int parts[3] = {0, 0, 0};
  if (::uname(&names) == 0) {
    const char* text = names.release;
    for (int& part : parts) {
      char* end = nullptr;
      const long value = std::strtol(text, &end, 10);
      if (end == text) break;
      part = static_cast<int>(value);
      if (*end != '.') break;
      text = end + 1;
    }
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// Runs the cleanup once, from whichever thread asks first, and ends the process with status 0.
std::function<void()> exitCleanup;
std::once_flag exitOnce;

[[noreturn]] void finish() {
  std::call_once(exitOnce, [] {
    if (exitCleanup) exitCleanup();
    std::fflush(stdout);
    ::_exit(0);
  });
  // Another thread is finishing; wait for it to end the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void exitWhenStdinCloses(std::function<void()> cleanup) {
  exitCleanup = std::move(cleanup);
  std::thread([] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    finish();
  }).detach();
}

extern "C" void exitOnSignal(int) { ::_exit(0); }

int runProbe() {
  emit({{"type", "probe"},
        {"tapSupported", tapSupported()},
        {"narrowSupported", narrowSupported()},
        {"macos", systemVersion()}},
       STDOUT_FILENO);
  std::fflush(stdout);
  return 0;
}

int runTap(const std::vector<std::string>& arguments) {
  if (!tapSupported()) {
    emit({{"type", "error"}, {"stage", "unsupported_os"}, {"status", 0}});
    return 2;
  }
  const double outputRate = outputRateOption(arguments);
  const auto bundleIDs = bundleIDsOption(arguments);

  // Samples may flow before the started line; a closed output must not end us by signal.
  std::signal(SIGPIPE, SIG_IGN);

  auto resampler = std::make_shared<StreamingResampler>(outputRate);
  auto outputClosed = std::make_shared<std::atomic<bool>>(false);
  auto tap = std::make_shared<SystemTap>(
      bundleIDs, [](double rate) { emit({{"type", "rate"}, {"inputRate", rate}}); },
      [resampler, outputClosed](std::vector<float> block, double inputRate) {
        if (*outputClosed) return;
        const auto samples = resampler->process(block, inputRate);
        if (samples.empty()) return;
        const std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
        if (!sonmark::helper::writeAll(STDOUT_FILENO, bytes)) {
          // Nobody listens any more: stop the tap and end, from a thread that may wait on it.
          *outputClosed = true;
          std::thread(finish).detach();
        }
      });

  try {
    tap->start();
  } catch (const SystemTapFailure& failure) {
    emit({{"type", "error"}, {"stage", failure.stage()}, {"status", failure.status()}});
    return 1;
  } catch (const std::exception& error) {
    emit({{"type", "error"}, {"stage", "start"}, {"status", -1}, {"message", error.what()}});
    return 1;
  }
  // Before the started line: a host may signal as soon as it reads it.
  struct sigaction action {};
  action.sa_handler = exitOnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  emit({{"type", "started"},
        {"inputRate", tap->currentSampleRate()},
        {"outputRate", outputRate},
        {"narrowed", tap->narrowed()}});

  exitWhenStdinCloses([tap] { tap->stop(); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::mutex reportLock;

json processReport(PulseConnection& connection) {
  json processes = json::array();
  for (const auto& process : AudioProcess::all(connection)) {
    if (!process.runningInput || process.pid <= 0) continue;
    processes.push_back({{"pid", process.pid}, {"bundleId", process.bundleID.value_or("")}, {"name", process.name}});
  }
  return {{"type", "processes"}, {"processes", processes}};
}

int runCalls(const std::vector<std::string>& arguments) {
  const double interval = intervalOption(arguments);
  // Ending mid-report would leave half a line; wait for the report in progress.
  exitWhenStdinCloses([] { reportLock.lock(); });

  std::unique_ptr<PulseConnection> connection;
  const auto start = std::chrono::steady_clock::now();
  for (double tick = 0;; tick += 1) {
    if (!connection || !connection->isReady()) {
      // The server may have gone or not be there yet; try again each time.
      connection = std::make_unique<PulseConnection>();
      connection->connect(clientName);
    }
    const json report = processReport(*connection);
    {
      std::lock_guard guard(reportLock);
      emit(report, STDOUT_FILENO);
      std::fflush(stdout);
    }
    const double next = (tick + 1) * interval;
    for (;;) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= next) break;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(next - elapsed, 3600.0)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static char outputBuffer[65536];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

  const std::vector<std::string> arguments(argv, argv + argc);
  const std::string command = argc > 1 ? argv[1] : "probe";
  if (command == "probe") return runProbe();
  if (command == "tap") return runTap(arguments);
  if (command == "calls") return runCalls(arguments);
  emit({{"type", "error"}, {"stage", "usage"}, {"status", 0}, {"message", usageText}});
  return 64;
}
