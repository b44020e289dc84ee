// VoiceHelper: lists the system voices and reads text aloud with them, one JSON request per
// line on standard input, one JSON reply per line on standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "Sonmark/Platform/AsyncStream.h"
#include "VoiceHelper/EspeakSynthesizer.h"
#include "VoiceHelper/VoiceHelper.h"

namespace {

using namespace sonmark::voicehelper;

// One write per reply, straight to the descriptor, so replies never interleave or linger.
void send(const Json& reply) {
  const std::string line = serializeReply(reply);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host has gone; the remaining input is still read to its end
    }
    written += static_cast<std::size_t>(n);
  }
}

// The program speaks only through its replies, but espeak-ng prints its own notices (a missing
// dictionary, say) to standard error. Sanitizer builds keep it so their reports stay visible.
void silenceStandardError() {
#if !defined(__SANITIZE_ADDRESS__)
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);
  ::close(null);
#endif
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  silenceStandardError();
  std::ios::sync_with_stdio(false);

  EspeakSynthesizer synthesizer;
  send(readyReply());

  auto [lines, continuation] = sonmark::AsyncStream<std::string>::makeStream();
  std::thread reader([continuation = continuation] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!continuation.yield(line)) break;
    }
    continuation.finish();
  });

  RequestHandler handler(synthesizer);
  while (auto line = lines.next()) send(handler.handle(*line));
  reader.join();
  return 0;
}
