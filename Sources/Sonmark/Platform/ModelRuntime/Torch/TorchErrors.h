#pragma once

// What the runtime's rooms share of libtorch itself, so that a model's error reads the same
// whichever room caught it.

#include <exception>
#include <string>

namespace sonmark {

// The cause of a torch error without its C++ backtrace. Interpreter errors carry TorchScript
// tracebacks; the cause is their last line, and the traceback goes to the debug log.
std::string torchMessage(const std::exception& error);

}  // namespace sonmark
