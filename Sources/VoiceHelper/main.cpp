// VoiceHelper: lists the system voices and reads text aloud with them, one JSON request per
// line on standard input, one JSON reply per line on standard output.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "HelperProtocol/LineReader.h"
#include "HelperProtocol/ReplyWriter.h"
#include "Sonmark/Platform/AsyncStream.h"
#include "VoiceHelper/EspeakSynthesizer.h"
#include "VoiceHelper/VoiceHelper.h"

namespace {

using namespace sonmark::voicehelper;

// One write per reply, straight to the descriptor, so replies never interleave or linger. A host
// that has gone leaves no one to tell; the remaining input is still read to its end.
void send(std::string_view line) { sonmark::helper::writeAll(STDOUT_FILENO, line); }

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
  send(serializeReply(readyReply()));

  auto [lines, continuation] = sonmark::AsyncStream<sonmark::helper::RequestLine>::makeStream();
  std::thread reader([continuation = continuation] {
    while (auto line = sonmark::helper::readRequestLine(std::cin)) {
      if (!continuation.yield(std::move(*line))) break;
    }
    continuation.finish();
  });

  RequestHandler handler(synthesizer);
  while (auto line = lines.next()) {
    if (line->malformed) {
      send(serializeReply(invalidReply()));
    } else {
      send(handler.handle(line->text).view());
    }
  }
  reader.join();
  return 0;
}
