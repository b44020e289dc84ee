// ModelTranslationHelper: translates short phrases of live speech with a local language model,
// one JSON request per line on standard input, one JSON reply per line on standard output.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

#include "HelperProtocol/ReplyWriter.h"
#include "ModelTranslationHelper/LocalLanguageModel.h"
#include "ModelTranslationHelper/ModelTranslationHelper.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"

SONMARK_OPENMP_WAIT_POLICY_AT_START();

namespace {

using namespace sonmark::modeltranslation;

// The reply, then its line feed, each straight to the descriptor. A host that has gone leaves
// nothing to tell; the rest of the input is still read to its end.
void send(const Json& reply) { sonmark::helper::writeJsonLine(STDOUT_FILENO, serializeReply(reply)); }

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
