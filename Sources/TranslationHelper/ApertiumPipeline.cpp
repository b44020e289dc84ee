/*
 * Turns plain text into a marked-up stream, passes it through a chain of child processes and turns
 * the answer back into text. parseModePipeline yields the commands that ApertiumProcess starts,
 * with each stage's output piped into the next stage's input; exchange then sends a block ended by
 * NUL and collects output up to the next NUL. deformatText and reformatText must agree on escapes,
 * brackets and the sentence end marker. A failure once stages are being started goes through fail,
 * which closes everything and leaves the object unusable.
 */
#include "TranslationHelper/ApertiumPipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace sonmark::translation {

namespace {

constexpr std::string_view kReservedCharacters = "[]^$/\\@<>{}";
// "~" drives post-generation rules, so the deformatter keeps it out of the words.
constexpr std::string_view kBlankCharacters = " \t\n\r\f\v~";
// The empty brackets tell an inserted full stop from one in the text: brackets of the text itself
// are escaped, so reformatText can drop this exact sequence.
constexpr std::string_view kSentenceEnd = ".[]";

bool isBlank(char c) { return kBlankCharacters.find(c) != std::string_view::npos; }

}  // namespace

std::string deformatText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  // Stays true after the first word, so blanks that open the text get no sentence end before them.
  // "Hi\n\nyou" becomes "Hi.[][\n\n]you.[]".
  bool sawWord = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isBlank(c)) {
      std::size_t end = i;
      int newlines = 0;
      while (end < text.size() && isBlank(text[end])) {
        if (text[end] == '\n') ++newlines;
        ++end;
      }
      const std::string_view run = text.substr(i, end - i);
      const bool trailing = end == text.size();
      if (sawWord && (trailing || newlines >= 2)) out += kSentenceEnd;
      if (run == " ") {
        out += ' ';
      } else {
        out += '[';
        out += run;
        out += ']';
      }
      // A text of blanks only has no word to end, so its marker follows the blanks: " " becomes "
      // .[]", whereas "Hi " becomes "Hi.[] ".
      if (trailing && !sawWord) out += kSentenceEnd;
      i = end;
      continue;
    }
    sawWord = true;
    if (c == '\0') {
      // NUL ends a block in null-flush mode; it cannot be part of the text.
    } else if (kReservedCharacters.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
    ++i;
  }
  // Trailing blanks were given their marker in the loop; this covers a text that ends in a word,
  // and the empty text, which becomes ".[]".
  if (text.empty() || !isBlank(text.back())) out += kSentenceEnd;
  return out;
}

std::string reformatText(std::string_view stream) {
  std::string out;
  out.reserve(stream.size());
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const char c = stream[i];
    // Escapes are handled before everything else, so that an escaped bracket is copied as text and
    // not dropped as markup. A lone backslash at the very end is dropped.
    if (c == '\\') {
      if (i + 1 < stream.size()) out += stream[++i];
    } else if (c == '.' && stream.substr(i, kSentenceEnd.size()) == kSentenceEnd) {
      // Skips the two brackets as well; the loop's own step takes the full stop.
      i += kSentenceEnd.size() - 1;
    } else if (c == '[' || c == ']' || c == '\0') {
      continue;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Command> parseModePipeline(std::string_view mode, bool nullFlush) {
  std::vector<Command> stages;
  Command stage;
  std::string word;
  // Kept apart from word, because '' is an empty argument that still has to reach the command.
  // Quoted and plain parts that touch form one word: a'b c'd gives "ab cd".
  bool inWord = false;

  auto endWord = [&] {
    if (inWord) stage.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  auto endStage = [&] {
    endWord();
    if (stage.empty()) throw ApertiumError("mode has an empty pipeline stage");
    stages.push_back(std::move(stage));
    stage.clear();
  };

  for (std::size_t i = 0; i < mode.size(); ++i) {
    const char c = mode[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      endWord();
    } else if (c == '|') {
      endStage();
    } else if (c == '\'' || c == '"') {
      const std::size_t close = mode.find(c, i + 1);
      if (close == std::string_view::npos) throw ApertiumError("mode has an unterminated quote");
      const std::string_view quoted = mode.substr(i + 1, close - i - 1);
      // A shell expands these characters inside double quotes but takes single-quoted text
      // literally, so only double quotes are checked.
      if (c == '"' && quoted.find_first_of("$`\\") != std::string_view::npos) {
        throw ApertiumError("mode uses shell expansion");
      }
      word += quoted;
      inWord = true;
      i = close;
    } else if (c == '$') {
      // An option slot has to be a whole word: "$1" before a blank, a "|" or the end of the mode.
      // "$12" and "a$1" are refused.
      const bool slot = !inWord && i + 1 < mode.size() && (mode[i + 1] == '1' || mode[i + 1] == '2') &&
                        (i + 2 == mode.size() || std::string_view(" \t\n\r|").find(mode[i + 2]) !=
                                                     std::string_view::npos);
      if (!slot) throw ApertiumError("mode uses shell expansion");
      // "$1" is the generator's marking option, "$2" the tagger's ambiguity option (unused).
      if (mode[i + 1] == '1') stage.push_back("-n");
      // Steps over the digit. "$2" adds nothing to the stage, so it disappears from the command.
      ++i;
    } else if (std::string_view(";&<>()`\\*?[]{}~#!").find(c) != std::string_view::npos ||
               c == '\0') {
      throw ApertiumError("mode uses a shell construct");
    } else {
      word += c;
      inWord = true;
    }
  }
  // No "|" follows the last stage, so it is finished here. A mode of blanks only arrives with no
  // stage at all and throws.
  endWord();
  if (!stage.empty()) stages.push_back(std::move(stage));
  if (stages.empty()) throw ApertiumError("mode has no pipeline");
  if (nullFlush) {
    // Stored stages are never empty, so begin() + 1 is a valid place right behind the program
    // name: "prog 'arg' | next" becomes prog -z arg and next -z.
    for (auto& command : stages) command.insert(command.begin() + 1, "-z");
  }
  return stages;
}

namespace {

// Frees the spawn actions when the scope is left, also when fail throws in the middle of starting
// a stage.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    // This program ignores SIGPIPE; the stages must not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    // An empty mask keeps signals blocked in this program from being blocked in the stages; a
    // stage with SIGTERM blocked could leave close waiting for it.
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The -1 makes a second call harmless. Without it, a repeated close could hit an unrelated file
// that has since been given the same number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Three stages use four pipes: input_ to the first, two links between neighbours, and the last
// stage's output to output_. A constructor that throws runs no destructor, so errors after the
// first pipe go through fail, which releases what has been stored so far; stageInput is still
// local and is closed separately before that.
ApertiumProcess::ApertiumProcess(const std::vector<Command>& stages) {
  if (stages.empty()) throw ApertiumError("empty pipeline");
  int toPipeline[2];
  if (::pipe2(toPipeline, O_CLOEXEC) != 0) throw ApertiumError("cannot create a pipe");
  input_ = toPipeline[1];
  // Never block on a full pipe: the answer has to be drained while a long text goes in.
  ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
  int stageInput = toPipeline[0];

  SpawnAttributes attributes;
  for (std::size_t index = 0; index < stages.size(); ++index) {
    int next[2];
    // O_CLOEXEC keeps a stage from inheriting the ends of other pipes. The copies made by dup2
    // lose the flag, so its own input and output survive the start.
    if (::pipe2(next, O_CLOEXEC) != 0) {
      closeFd(stageInput);
      fail("cannot create a pipe");
    }
    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, stageInput, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, next[1], STDOUT_FILENO);
    // The host reads nothing on this program's standard error, so the stages stay quiet too.
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    for (const auto& argument : stages[index]) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and need not set errno, hence strerror(status)
    // below.
    const int status =
        ::posix_spawnp(&pid, argv[0], &files.actions, &attributes.attributes, argv.data(), environ);
    // The stage has its own copy by now. Were this end kept open here, a write to a dead stage
    // would not be reported as a broken pipe.
    closeFd(stageInput);
    stageInput = next[0];
    // The last stage's output must reach its end when that stage ends; the others are held.
    if (index + 1 < stages.size() && status == 0) {
      links_.push_back(next[1]);
    } else {
      ::close(next[1]);
    }
    if (status != 0) {
      closeFd(stageInput);
      fail("cannot start " + stages[index][0] + ": " + std::strerror(status));
    }
    // Stored before the descriptor is opened, so that a failure there still ends and reaps this
    // stage.
    pids_.push_back(pid);
    const int exit = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exit < 0) {
      closeFd(stageInput);
      fail("cannot watch " + stages[index][0]);
    }
    exits_.push_back(exit);
  }
  output_ = stageInput;
}

ApertiumProcess::~ApertiumProcess() { close(); }

// Can be called again, as the destructor does after fail: the descriptors are -1 and the lists
// empty by then. It does not set broken_; isUsable sees the closed input_ instead.
void ApertiumProcess::close() {
  closeFd(input_);
  closeFd(output_);
  for (int& link : links_) closeFd(link);
  links_.clear();
  // Every stage is signalled before the first wait, so they shut down side by side. A stage that
  // has already ended keeps its pid until it is reaped, so the signal cannot reach a stranger.
  for (const pid_t pid : pids_) ::kill(pid, SIGTERM);
  for (const pid_t pid : pids_) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pids_.clear();
  for (int& exit : exits_) closeFd(exit);
  exits_.clear();
  pending_.clear();
}

// Always throws, so callers need no return after it. The message is complete before close runs,
// which may change errno.
void ApertiumProcess::fail(const std::string& message) {
  broken_ = true;
  close();
  throw ApertiumError(message);
}

namespace {

// Whether any stage has ended, or the output has been closed, by now.
bool anyStageEnded(const std::vector<int>& exits, int output) {
  std::vector<pollfd> fds;
  for (const int exit : exits) fds.push_back({exit, POLLIN, 0});
  fds.push_back({output, 0, 0});  // POLLHUP and POLLERR are reported unasked
  // A timeout of zero takes a snapshot without waiting. A poll that fails for another reason than
  // an interruption counts as an ended stage.
  while (::poll(fds.data(), fds.size(), 0) < 0) {
    if (errno != EINTR) return true;
  }
  for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
    if (fds[i].revents != 0) return true;
  }
  return (fds.back().revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

// input_ has to be tested too: after close there are no exits left to watch and poll skips an
// output_ of -1, so anyStageEnded alone would find nothing wrong.
bool ApertiumProcess::isUsable() const { return !broken_ && input_ >= 0 && !anyStageEnded(exits_, output_); }

void ApertiumProcess::checkAlive() {
  if (anyStageEnded(exits_, output_)) fail("a pipeline stage has ended");
}

std::string ApertiumProcess::exchange(std::string_view block) {
  if (!isUsable()) {
    if (!broken_) fail("a pipeline stage has ended");
    throw ApertiumError("pipeline is not running");
  }
  std::string message(block);
  // The NUL marks the end of the block. The block itself must hold none, or the stages would see
  // two blocks; deformatText drops them from the text.
  message.push_back('\0');
  std::size_t written = 0;

  // Write and read together: a long text fills the pipes before the first stage has read it all.
  // A stage that ends mid-way stalls the pipeline (its neighbours never see an end), so the
  // stages' exits are watched as well.
  std::vector<pollfd> fds;
  fds.push_back({output_, POLLIN, 0});
  fds.push_back({input_, POLLOUT, 0});
  for (const int exit : exits_) fds.push_back({exit, POLLIN, 0});
  while (true) {
    // Looked for before each poll, since an answer may already be complete in pending_. Bytes
    // behind its NUL are kept for the next call.
    if (const auto end = pending_.find('\0'); end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // An answer that comes before the whole block was sent cannot belong to it, so the two sides
      // are out of step.
      if (written < message.size()) fail("pipeline answered before reading its input");
      checkAlive();
      return answer;
    }
    // Once the block is out, watching input_ would wake poll at once on every pass, because an
    // idle pipe is nearly always writable.
    fds[1].fd = written < message.size() ? input_ : -1;  // a negative descriptor is skipped
    for (auto& fd : fds) fd.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll failed");
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0) fail("a pipeline stage has ended");
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::write(input_, message.data() + written, message.size() - written);
      // EAGAIN only means that the non-blocking pipe is full; the next pass goes on from written.
      if (n < 0 && errno != EINTR && errno != EAGAIN) fail("pipeline stopped reading");
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    // A closed output also sets revents. The read then returns 0, after any bytes still in the
    // pipe were delivered.
    if (fds[0].revents != 0) {
      char buffer[65536];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n == 0) fail("pipeline ended");
      if (n < 0 && errno != EINTR && errno != EAGAIN) fail("cannot read from the pipeline");
      if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace sonmark::translation
