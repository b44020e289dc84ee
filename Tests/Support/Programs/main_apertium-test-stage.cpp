// A stand-in for one program of an Apertium mode pipeline, for tests that need no linguistic
// data. In null-flush mode ("-z") it answers every NUL-terminated block with one block and,
// like Apertium's programs, ends its output with a NUL at the end of its input.
//   --upper          upper-cases ASCII letters
//   --count          prefixes each answer with the number of blocks this process has answered
//   --fail-on WORD   exits with status 1, unanswered, on a block that holds WORD
//   -g               unknown-word marks on: prefixes "*" (the helper must pass "-n")
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

struct Options {
  bool nullFlush = false;
  bool upper = false;
  bool count = false;
  bool marks = false;
  std::string failOn;
};

std::string transform(const Options& options, std::string block, long number) {
  if (!options.failOn.empty() && block.find(options.failOn) != std::string::npos) {
    std::_Exit(1);
  }
  if (options.upper) {
    for (char& c : block) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (options.count) block = std::to_string(number) + ":" + block;
  if (options.marks) block = "*" + block;
  return block;
}

void writeAll(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n <= 0) std::_Exit(2);
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-z") options.nullFlush = true;
    else if (argument == "--upper") options.upper = true;
    else if (argument == "--count") options.count = true;
    else if (argument == "-g") options.marks = true;
    else if (argument == "--fail-on" && i + 1 < argc) options.failOn = argv[++i];
  }
  std::string block;
  long answered = 0;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (options.nullFlush && buffer[i] == '\0') {
        writeAll(transform(options, block, ++answered) + std::string(1, '\0'));
        block.clear();
      } else {
        block += buffer[i];
      }
    }
  }
  std::string rest = block.empty() ? std::string() : transform(options, block, ++answered);
  if (options.nullFlush) rest += '\0';
  writeAll(rest);
  return 0;
}
