// ModelTranslationHelper: translates short phrases of live speech with a local language model,
// one JSON request per line on standard input, one JSON reply per line on standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>

#include "ModelTranslationHelper/LocalLanguageModel.h"
#include "ModelTranslationHelper/ModelTranslationHelper.h"

namespace {

using namespace sonmark::modeltranslation;

void writeAll(const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host has gone; the rest of the input is still read to its end
    }
    written += static_cast<std::size_t>(n);
  }
}

// The reply, then its line feed, each straight to the descriptor.
void send(const Json& reply) {
  const std::string text = serializeReply(reply);
  writeAll(text.data(), text.size());
  writeAll("\n", 1);
}

// The program speaks only through its replies; the model runtime may print notices of its own.
// Sanitizer builds keep standard error so their reports stay visible.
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
  run(std::cin, send, currentSystemLevel(),
      [] { return std::make_unique<Translator>(std::make_shared<LocalLanguageModel>()); });
  return 0;
}
