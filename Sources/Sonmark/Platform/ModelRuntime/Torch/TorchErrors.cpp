/*
 * Turns a caught exception into one short message, with c10's own text in place of what() where
 * the error is a c10::Error.
 */
#include "Sonmark/Platform/ModelRuntime/Torch/TorchErrors.h"

#include <c10/util/Exception.h>

#include "Sonmark/Platform/PlatformLog.h"

namespace sonmark {

std::string torchMessage(const std::exception& error) {
  const auto* c10Error = dynamic_cast<const c10::Error*>(&error);
  std::string text = c10Error != nullptr ? c10Error->what_without_backtrace() : error.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.find("Traceback of TorchScript") != std::string::npos) {
    PlatformLog::debug("MLModel", text);
    // Trailing newlines are already trimmed, so the text after the last one isn't empty.
    const auto lastLine = text.rfind('\n');
    if (lastLine != std::string::npos) text = text.substr(lastLine + 1);
  }
  return text;
}

}  // namespace sonmark
