#include "PulseDaemon.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "PulseConnection.h"

namespace sonmark::testing {

namespace {
constexpr const char* daemonPath = "/usr/bin/pulseaudio";
constexpr const char* pactlPath = "/usr/bin/pactl";
}  // namespace

bool pulseAudioInstalled() { return std::filesystem::exists(daemonPath); }

PulseDaemon::PulseDaemon() {
  const auto runtime = folder_.path() / "runtime";
  const auto home = folder_.path() / "home";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home);
  const auto socket = runtime / "pa.sock";
  server_ = "unix:" + socket.string();

  Environment environment{{"HOME", home.string()},
                          {"XDG_RUNTIME_DIR", runtime.string()},
                          {"XDG_CONFIG_HOME", (home / ".config").string()},
                          {"PULSE_RUNTIME_PATH", runtime.string()},
                          {"PULSE_STATE_PATH", (home / "state").string()}};
  // Tests run as root in CI; the server warns about it but serves.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{daemonPath, "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1",
                               "--use-pid-file=no", "--disable-shm=yes", "--disallow-exit", "--log-target=stderr",
                               "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                               "-L", "module-null-sink sink_name=test_sink rate=48000",
                               "-L", "module-null-source source_name=test_source"},
      environment, ChildProcess::Output::discarded);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_->waitForExit(std::chrono::milliseconds(0))) break;
    if (std::filesystem::exists(socket)) {
      sonmark::audiotap::PulseConnection probe;
      if (probe.connect("test-probe", server_.c_str()) == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = process_->standardError();
  process_.reset();
  throw std::runtime_error("PulseAudio did not start:\n" + log);
}

PulseDaemon::~PulseDaemon() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (!process_->waitForExit(std::chrono::seconds(5))) process_->signal(SIGKILL);
  process_->waitForExit(std::chrono::seconds(5));
}

Environment PulseDaemon::clientEnvironment() const {
  const auto home = folder_.path() / "home";
  return {{"PULSE_SERVER", server_},
          {"HOME", home.string()},
          {"XDG_RUNTIME_DIR", (folder_.path() / "runtime").string()},
          {"PULSE_RUNTIME_PATH", (folder_.path() / "runtime").string()}};
}

bool PulseDaemon::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{pactlPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess process(argv, clientEnvironment(), ChildProcess::Output::discarded);
  const auto status = process.waitForExit(std::chrono::seconds(10));
  return status && *status == 0;
}

std::string PulseDaemon::log() const { return process_ ? process_->standardError() : std::string(); }

}  // namespace sonmark::testing
