/*
 * Starts the built TranslationHelper program and compares its JSON replies with expected text, in
 * one-shot mode (one line, one reply) and in serve mode (a reply for each line). Most tests use a
 * private modes folder whose pipelines are made of a small test stage; environment variables tell
 * the helper that folder, the system version and the installer. The stage numbers its answers, so
 * "1:" or "2:" in a reply shows whether a process was new or reused. InteractiveHelper holds a
 * conversation for tests that act between requests, and the last tests use the installed Apertium
 * programs.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/TestEnvironment.h"
#include "TranslationHelper/TranslationServer.h"

extern char** environ;

namespace sonmark::testing {
namespace {

namespace fs = std::filesystem;

// Replies are compared as whole strings, so spacing and key order count as well as values: the
// keys stand in alphabetical order, as in error, id, ok.
const std::string kInvalid = R"({"error":"Invalid translation request.","ok":false})";
const std::string kUnsupported = R"({"error":"Apple translation does not support this language pair.","ok":false})";
const std::string kNotInstalled =
    R"({"error":"Prepare Apple translation languages in Settings before going offline.","ok":false})";
const std::string kSessionFailed =
    R"({"error":"Apple translation failed. Prepare the language pair again in Settings.","ok":false})";
// Differs from the session failure above: a one-shot translation that fails gives this text on
// system 15 and the other one on 26.
const std::string kPreparationFailed =
    R"({"error":"Apple translation failed. Check installed languages or prepare them again in Settings.","ok":false})";
const std::string kCancelled = R"({"error":"Apple translation preparation was cancelled.","ok":false})";
const std::string kTooOld = R"({"error":"Apple translation requires macOS 15 or later.","ok":false})";
const std::string kServeOnly = R"({"error":"Serve mode only translates.","ok":false})";
const std::string kInstalled = R"({"ok":true,"status":"installed"})";
const std::string kDownloadable = R"({"ok":true,"status":"downloadable"})";

std::string helperPath() { return (binaryDir() / "Sources" / "TranslationHelper" / "TranslationHelper").string(); }

// The parts are pasted in unescaped, so a test can send JSON escapes or a raw NUL byte; a text
// that needs escaping must come already escaped.
std::string translateLine(const std::string& source, const std::string& target, const std::string& text) {
  return R"({"action":"translate","source":")" + source + R"(","target":")" + target + R"(","text":")" + text +
         R"("})";
}

// Takes the text as it stands in the JSON, so a slash is expected in its escaped form: the answer
// A/B is passed here as A\/B.
std::string textReply(const std::string& text) { return R"({"ok":true,"text":")" + text + R"("})"; }

// A final line feed adds no empty entry, and a last line without one still counts, so this alone
// does not show that the output ended in a line feed.
std::vector<std::string> splitLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

void writeFile(const fs::path& path, const std::string& content, bool executable = false) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // the permissions change or a helper reads it. An existing file is replaced.
  std::ofstream(path) << content;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// A private Apertium modes folder whose only installed direction, eng-spa, is a pipeline of
// stand-in stages: it upper-cases, numbers each answer of its process, and fails on "BOOM".
class TranslationHelperTest : public ::testing::Test {
 protected:
  ScopedTestEnvironment environment;
  // Tests change this and the installer before a run; helperEnvironment reads both at each call,
  // so a helper already started keeps its old values.
  std::string systemVersion = "26";
  std::string installer;

  fs::path modes() const { return environment.root() / "apertium" / "modes"; }
  std::string stage() const { return (binaryDir() / "apertium-test-stage").string(); }
  // Two stages, hence two processes for each running pipeline. The first upper-cases, so the
  // second has to look for "BOOM" although the tests send "boom"; "hello" comes out as "1:HELLO".
  std::string modeText() const {
    return "'" + stage() + "' --upper $1 $2 | '" + stage() + "' --count --fail-on BOOM\n";
  }

  void SetUp() override { writeFile(modes() / "eng-spa.mode", modeText()); }

  std::vector<std::pair<std::string, std::string>> helperEnvironment() const {
    return {{"SONMARK_APERTIUM_MODES", modes().string()},
            {"SONMARK_TRANSLATION_SYSTEM_VERSION", systemVersion},
            {"SONMARK_APERTIUM_INSTALLER", installer}};
  }

  // Sends the whole input, closes stdin and waits for the helper to end, so nothing can be changed
  // between two lines. InteractiveHelper serves that need.
  ProcessResult run(const std::string& input, bool serve = false) const {
    std::vector<std::string> arguments{helperPath()};
    if (serve) arguments.push_back("--serve");
    return runProcess(arguments, input, helperEnvironment());
  }

  // One one-shot exchange; the process must end by itself with status 0 and a silent stderr.
  std::string oneShot(const std::string& line) const {
    const auto result = run(line + "\n");
    EXPECT_EQ(result.exitStatus, 0) << line;
    EXPECT_EQ(result.standardError, "") << line;
    const auto lines = splitLines(result.standardOutput);
    EXPECT_EQ(lines.size(), 1u) << line << " gave " << result.standardOutput;
    EXPECT_EQ(result.standardOutput.back(), '\n');
    return lines.empty() ? std::string() : lines.front();
  }

  // Returns the reply lines in the order they were written; a request without a reply shows up as
  // a shorter list.
  std::vector<std::string> serve(const std::vector<std::string>& lines) const {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    const auto result = run(input, true);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    return splitLines(result.standardOutput);
  }
};

TEST_F(TranslationHelperTest, OneShotAnswersEveryActionOnce) {
  struct Case {
    std::string line;
    std::string reply;
  };
  // Each case starts a new helper, so each successful translation is numbered 1. The table also
  // fixes that regional forms such as en-GB reach the same mode, that a missing or null text is
  // translated as an empty one, and that a one-shot reply leaves out the request's id.
  const std::vector<Case> cases = {
      {R"({"action":"check","source":"en","target":"es"})", kInstalled},
      {R"({"action":"check","source":"en","target":"ca"})", kDownloadable},
      {R"({"action":"check","source":"en","target":"ja"})", kUnsupported},
      {R"({"action":"prepare","source":"en","target":"es"})", kInstalled},
      {R"({"action":"prepare","source":"en","target":"ja"})", kUnsupported},
      {R"({"action":"prepare","source":"en","target":"ca"})", kPreparationFailed},
      {translateLine("en", "es", "hello"), textReply("1:HELLO")},
      {translateLine("en-GB", "es-ES", "hello"), textReply("1:HELLO")},
      {translateLine("en", "ca", "hello"), kNotInstalled},
      {translateLine("en", "ja", "hello"), kUnsupported},
      {translateLine("en", "es", "boom"), kSessionFailed},
      {R"({"id":5,"action":"translate","source":"en","target":"es","text":"a/b"})", textReply("1:A\\/B")},
      {R"({"action":"translate","source":"en","target":"es"})", textReply("1:")},
      {R"({"action":"translate","source":"en","target":"es","text":null})", textReply("1:")},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(oneShot(line), expected) << line;
}

TEST_F(TranslationHelperTest, OneShotBelowTheDirectSessionLevelTranslatesThroughThePreparation) {
  // On this version a failed one-shot translation carries the preparation message instead of the
  // session one, while a pair that is not installed is still reported as such.
  systemVersion = "15.0";
  EXPECT_EQ(oneShot(translateLine("en", "es", "hello")), textReply("1:HELLO"));
  EXPECT_EQ(oneShot(translateLine("en", "es", "boom")), kPreparationFailed);
  EXPECT_EQ(oneShot(translateLine("en", "ca", "hello")), kNotInstalled);
  EXPECT_EQ(oneShot(R"({"action":"check","source":"en","target":"es"})"), kInstalled);
}

TEST_F(TranslationHelperTest, TooOldSystemAnswersAtOnceInBothModes) {
  systemVersion = "14.7";
  for (const bool serveMode : {false, true}) {
    // Two requests go in and one reply is expected, even in serve mode: the version is refused
    // once, not per line.
    const auto result = run(translateLine("en", "es", "hello") + "\n" + translateLine("en", "es", "x") + "\n", serveMode);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, kTooOld + "\n");
  }
  // The lowest version accepted, written without a minor part.
  systemVersion = "15";
  EXPECT_EQ(oneShot(R"({"action":"check","source":"en","target":"es"})"), kInstalled);
}

TEST_F(TranslationHelperTest, OneShotRejectsInvalidLines) {
  // Covers lines that are not JSON, JSON that is not an object, missing or null languages, values
  // of the wrong type (an id must be a whole number), an action in the wrong case and an object
  // without its closing brace.
  for (const std::string line : {
           "", "not json", "[]", "[{\"action\":\"check\"}]", "{}", "42", "\"check\"",
           R"({"action":"check","source":"en"})",
           R"({"action":"check","source":"en","target":null})",
           R"({"id":"7","action":"check","source":"en","target":"es"})",
           R"({"id":1.5,"action":"check","source":"en","target":"es"})",
           R"({"action":"check","source":1,"target":"es"})",
           R"({"action":"translate","source":"en","target":"es","text":5})",
           R"({"action":"Check","source":"en","target":"es"})",
           R"({"action":"download","source":"en","target":"es"})",
           R"({"action":"check","source":"en","target":"es")",
       }) {
    EXPECT_EQ(oneShot(line), kInvalid) << line;
  }
  // An unknown action is refused before the pair is looked at, even for a pair that does not exist.
  EXPECT_EQ(oneShot(R"({"action":"list","source":"zz","target":"qq"})"), kInvalid);
}

TEST_F(TranslationHelperTest, ANulByteMakesTheWholeLineInvalidInBothModes) {
  // A JSON parser stops at the NUL; the request before it must not be taken.
  const std::string line = R"({"action":"check","source":"en","target":"es"})" + std::string(1, '\0') + "tail";
  EXPECT_EQ(oneShot(line), kInvalid);
  // The refused line does not reach the pipeline: the next one is answered with 1, not 2.
  EXPECT_EQ(serve({translateLine("en", "es", "a") + std::string(1, '\0') + "}", translateLine("en", "es", "b")}),
            (std::vector<std::string>{kInvalid, textReply("1:B")}));
}

TEST_F(TranslationHelperTest, OneShotWithEmptyInputIsInvalid) {
  // One-shot mode owes a reply even when no line arrives; serve mode, tested further down, writes
  // nothing.
  const auto result = run("");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, kInvalid + "\n");
  EXPECT_EQ(result.standardError, "");
}

TEST_F(TranslationHelperTest, OneShotReadsOnlyTheFirstLine) {
  // The first line ends in a carriage return and a line feed, and the return must not spoil the
  // request. The valid request and the garbage after it get no reply.
  const auto result = run(R"({"action":"check","source":"en","target":"es"})" "\r\n" + translateLine("en", "es", "x") +
                          "\n" + "garbage\n");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, kInstalled + "\n");
  // A last line without a line feed still counts.
  EXPECT_EQ(run(R"({"action":"check","source":"en","target":"ca"})").standardOutput, kDownloadable + "\n");
}

TEST_F(TranslationHelperTest, PreparationRunsTheConfiguredInstallerWithThePackage) {
  const fs::path record = environment.root() / "installed-package";
  installer = (environment.root() / "install.sh").string();
  // The script writes to both of its streams, while oneShot expects a silent stderr and a single
  // line on stdout, so the installer's output must not leak into the helper's. It records its
  // arguments and then creates the mode file that makes the pair count as installed.
  writeFile(installer,
            "#!/bin/sh\necho noise on stdout\necho noise on stderr >&2\necho \"$@\" > '" + record.string() +
                "'\nprintf '%s' \"" + modeText() + "\" > '" + (modes() / "eng-cat.mode").string() + "'\n",
            true);
  EXPECT_EQ(oneShot(R"({"action":"prepare","source":"en","target":"ca"})"), kInstalled);
  std::string package;
  std::ifstream(record) >> package;
  EXPECT_EQ(package, "apertium-eng-cat");
  EXPECT_EQ(oneShot(R"({"action":"check","source":"en","target":"ca"})"), kInstalled);
  // A separate helper process finds the new mode, so the installation lasts beyond the process
  // that prepared it.
  EXPECT_EQ(oneShot(translateLine("en", "ca", "hi")), textReply("1:HI"));
}

TEST_F(TranslationHelperTest, PreparationReportsAFailedOrInterruptedInstaller) {
  installer = (environment.root() / "fail.sh").string();
  writeFile(installer, "#!/bin/sh\nexit 3\n", true);
  EXPECT_EQ(oneShot(R"({"action":"prepare","source":"en","target":"ca"})"), kPreparationFailed);

  // An exit status of 0 is not enough: the pair must really be there afterwards.
  writeFile(installer, "#!/bin/sh\nexit 0\n", true);  // claims success, installs nothing
  EXPECT_EQ(oneShot(R"({"action":"prepare","source":"en","target":"ca"})"), kPreparationFailed);

  // The script ends itself with SIGINT, which is reported as a cancellation and not as a failure.
  writeFile(installer, "#!/bin/sh\nkill -INT $$\n", true);
  EXPECT_EQ(oneShot(R"({"action":"prepare","source":"en","target":"ca"})"), kCancelled);

  installer = "install.sh";  // only an absolute path is ever run
  EXPECT_EQ(oneShot(R"({"action":"prepare","source":"en","target":"ca"})"), kPreparationFailed);
}

TEST_F(TranslationHelperTest, HostileIdentifiersAreUnsupportedAndTouchNothing) {
  const fs::path marker = environment.root() / "pwned";
  // A readable mode one folder up: a path built from the identifier would find it.
  writeFile(environment.root() / "apertium" / "evil-spa.mode", modeText());
  // Matches the identifier ".." joined to "-spa.mode" inside the folder, as the file above matches
  // "../evil". With both files in place, a refusal cannot come merely from a missing file.
  writeFile(environment.root() / "apertium" / "modes" / "..-spa.mode", modeText());
  // Path parts, shell syntax, a space, an escaped line feed, an empty name and a run of 33
  // letters. The touch commands would create the marker if a shell ever ran them.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"../evil", "es"},
      {"..", "es"},
      {"en", "es;touch " + marker.string()},
      {"en", "$(touch " + marker.string() + ")"},
      {"en", "`touch " + marker.string() + "`"},
      {"en", "es es"},
      {"en", "es\\n"},
      {"en/../en", "es"},
      {"", "es"},
      {"en", std::string(33, 'e')},
  };
  for (const auto& [source, target] : pairs) {
    // Each action must refuse the pair by itself, prepare included, with the same reply as for an
    // unknown language.
    for (const std::string action : {"check", "prepare", "translate"}) {
      const std::string line = R"({"action":")" + action + R"(","source":")" + source + R"(","target":")" + target +
                               R"(","text":"x"})";
      EXPECT_EQ(oneShot(line), kUnsupported) << line;
    }
    EXPECT_EQ(serve({translateLine(source, target, "x")}), std::vector<std::string>{kUnsupported});
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TranslationHelperTest, AModeAShellWouldBeNeededForIsAFailedTranslation) {
  const fs::path marker = environment.root() / "pwned";
  // The mode file joins a second command with a semicolon. The request must fail as a translation,
  // and the missing marker shows that the command did not run.
  writeFile(modes() / "eng-spa.mode", "'" + stage() + "' ; touch '" + marker.string() + "'\n");
  EXPECT_EQ(oneShot(translateLine("en", "es", "x")), kSessionFailed);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TranslationHelperTest, ServeAnswersMixedLinesInOrderAndReusesThePairProcess) {
  for (const std::string version : {"26", "15"}) {
    systemVersion = version;
    // All lines are sent at once, so the replies also show that order is kept. The refused check
    // does not use up a number: the two translations are 1 and 2 from the same process. An id
    // comes back only where the request had one.
    const auto replies = serve({
        "not json",
        R"({"id":7,"action":"check","source":"en","target":"es"})",
        R"({"id":8,"action":"translate","source":"en","target":"es","text":"hello"})",
        translateLine("en", "es", "again"),
        R"({"action":"translate","source":"en","target":"ja","text":"x"})",
    });
    const std::vector<std::string> expected = {
        kInvalid,
        R"({"error":"Serve mode only translates.","id":7,"ok":false})",
        R"({"id":8,"ok":true,"text":"1:HELLO"})",
        textReply("2:AGAIN"),
        kUnsupported,
    };
    EXPECT_EQ(replies, expected) << "system " << version;
  }
}

TEST_F(TranslationHelperTest, ServeRestartsAPairProcessThatFailed) {
  for (const std::string version : {"26", "15"}) {
    systemVersion = version;
    // After "boom" fails, "two" is numbered 1 by a new process and "three" 2 by the same one.
    // Unlike one-shot mode, serve mode gives the session message on both versions.
    const auto replies = serve({
        R"({"id":1,"action":"translate","source":"en","target":"es","text":"one"})",
        R"({"id":2,"action":"translate","source":"en","target":"es","text":"boom"})",
        R"({"id":3,"action":"translate","source":"en","target":"es","text":"two"})",
        R"({"id":4,"action":"translate","source":"en","target":"es","text":"three"})",
    });
    const std::vector<std::string> expected = {
        R"({"id":1,"ok":true,"text":"1:ONE"})",
        R"({"error":"Apple translation failed. Prepare the language pair again in Settings.","id":2,"ok":false})",
        R"({"id":3,"ok":true,"text":"1:TWO"})",
        R"({"id":4,"ok":true,"text":"2:THREE"})",
    };
    EXPECT_EQ(replies, expected) << "system " << version;
  }
}

TEST_F(TranslationHelperTest, ServeKeepsPairsApartByTheirExactIdentifiers) {
  // "EN" and "en" use the same mode but have separate processes, so b is numbered 1 and c, back on
  // the first pair, 2. A null id counts as none, while a negative one is echoed. The last request
  // has no text and still takes number 3.
  const auto replies = serve({
      translateLine("en", "es", "a"),
      translateLine("EN", "es", "b"),
      translateLine("en", "es", "c"),
      translateLine("en", "ca", "d"),
      R"({"id":null,"action":"prepare","source":"en","target":"es"})",
      R"({"id":-3,"action":"translate","source":"en","target":"es"})",
  });
  const std::vector<std::string> expected = {
      textReply("1:A"), textReply("1:B"), textReply("2:C"), kNotInstalled, kServeOnly,
      R"({"id":-3,"ok":true,"text":"3:"})",
  };
  EXPECT_EQ(replies, expected);
}

TEST_F(TranslationHelperTest, ServeNeverEchoesTheIdOfAnInvalidLine) {
  // The first two lines carry a readable id but fail on another field, so their replies must come
  // without it. The last line shows that serving goes on and that its id is echoed.
  const auto replies = serve({
      R"({"id":4,"action":"translate","source":"en"})",
      R"({"id":5,"action":"translate","source":"en","target":"es","text":7})",
      "",
      R"({"id":6,"action":"translate","source":"en","target":"es","text":"ok"})",
  });
  const std::vector<std::string> expected = {kInvalid, kInvalid, kInvalid, R"({"id":6,"ok":true,"text":"1:OK"})"};
  EXPECT_EQ(replies, expected);
}

TEST_F(TranslationHelperTest, LongTextsPassThroughThePipelineWhole) {
  // A single line of over half a megabyte: 19419 copies of a 27-byte phrase, 524313 bytes. It has
  // to pass through several reads and writes on its way. The trailing space must come back too.
  std::string text;
  while (text.size() < 512 * 1024) text += "lorem ipsum dolor sit amet ";
  for (const bool serveMode : {false, true}) {
    const auto result = run(translateLine("en", "es", text) + "\n", serveMode);
    EXPECT_EQ(result.exitStatus, 0);
    std::string upper = text;
    // toupper is only defined for values of unsigned char and EOF, hence the cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(result.standardOutput, textReply("1:" + upper) + "\n");
  }
}

TEST_F(TranslationHelperTest, ServeEndsAtOnceOnEmptyInput) {
  // No line means no reply here, but the exit status must still be 0.
  const auto result = run("", true);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "");
}

// Talks to a helper line by line, so the test can change the system between two requests.
class InteractiveHelper {
 public:
  InteractiveHelper(const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    int in[2], out[2];
    // Close-on-exec keeps the test's own pipe ends out of the helper. If the helper held the write
    // end of its stdin, closing input_ would not end its input and the waits below would hang.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The copies made onto the standard streams lose the close-on-exec flag and survive into the
    // helper. Its stderr is not redirected and stays that of the test.
    posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    std::vector<std::string> environmentStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) environmentStrings.emplace_back(*entry);
    for (const auto& [name, value] : extraEnv) environmentStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environmentStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = helperPath();
    std::string flag = "--serve";
    char* argv[] = {program.data(), flag.data(), nullptr};
    // The argument and environment arrays point into local strings, which must live until this
    // call returns.
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~InteractiveHelper() {
    // The end of its input is what makes the helper leave, so this comes before the wait. After
    // finish() both members are -1, and nothing is closed or waited for twice.
    if (input_ >= 0) ::close(input_);
    ::close(output_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::string exchange(const std::string& line) {
    const std::string bytes = line + "\n";
    EXPECT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string reply;
    // Reading byte by byte stops exactly at the line feed, so nothing of a later reply is
    // swallowed.
    char c = 0;
    while (true) {
      pollfd fd{output_, POLLIN, 0};
      // Waits up to 20 seconds for each byte. On a timeout the returned text cannot equal an
      // expected reply, so the caller's comparison fails and shows what had arrived.
      if (::poll(&fd, 1, 20000) <= 0) return "timed out after " + reply;
      // The end of the output also ends the reply, so a helper that died gives an empty or cut-off
      // text.
      if (::read(output_, &c, 1) != 1 || c == '\n') break;
      reply += c;
    }
    return reply;
  }

  pid_t pid() const { return pid_; }

  // Ends the helper's input and waits for it; -1 means that a signal ended it. exchange() must not
  // be called afterwards.
  int finish() {
    ::close(input_);
    input_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

TEST_F(TranslationHelperTest, ServeNoticesAPairInstalledWhileItRuns) {
  InteractiveHelper helper(helperEnvironment());
  EXPECT_EQ(helper.exchange(translateLine("en", "ca", "x")), kNotInstalled);
  // The helper has already answered that this pair is not installed. It must look again at the
  // next request instead of remembering that answer.
  writeFile(modes() / "eng-cat.mode", modeText());
  EXPECT_EQ(helper.exchange(translateLine("en", "ca", "x")), textReply("1:X"));
  // Once installed, the pair is not looked up again: its process stays in use.
  fs::remove(modes() / "eng-cat.mode");
  EXPECT_EQ(helper.exchange(translateLine("en", "ca", "y")), textReply("2:Y"));
  EXPECT_EQ(helper.finish(), 0);
}

TEST_F(TranslationHelperTest, AStageThatEndsFailsItsRequestAndThePipelineStartsAfresh) {
  // A stage before the last ends on "boom". The stages after it would then see the end of their
  // input and, as Apertium's programs do, answer it with an empty block: that is no translation.
  const std::vector<std::string> modes = {
      "'" + stage() + "' --fail-on boom --upper $1 | '" + stage() + "' --count\n",
      "'" + stage() + "' --upper $1 | '" + stage() + "' --fail-on BOOM | '" + stage() + "' --count\n",
  };
  for (const auto& mode : modes) {
    // The local list hides the fixture's method of the same name, hence this->.
    writeFile(this->modes() / "eng-spa.mode", mode);
    for (const std::string version : {"26", "15"}) {
      systemVersion = version;
      EXPECT_EQ(oneShot(translateLine("en", "es", "boom")), version == "26" ? kSessionFailed : kPreparationFailed)
          << mode;
      const auto replies = serve({translateLine("en", "es", "one"), translateLine("en", "es", "boom"),
                                  translateLine("en", "es", "two"), translateLine("en", "es", "three")});
      // The counting stage did not fail itself, yet "two" is numbered 1: the whole pipeline is
      // replaced, not just the stage that ended.
      EXPECT_EQ(replies, (std::vector<std::string>{textReply("1:ONE"), kSessionFailed, textReply("1:TWO"),
                                                   textReply("2:THREE")}))
          << mode << " on system " << version;
    }
  }
}

// The helper's child processes, zombies included.
std::size_t childProcessCount(pid_t parent) {
  // Looks through the numbered folders of /proc for processes whose parent is the given one. A
  // child that has ended stays listed until its parent waits for it, so pipelines that were
  // dropped but not waited for are counted too.
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the process has just gone
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ")".
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) ++count;
  }
  return count;
}

TEST_F(TranslationHelperTest, ServeKeepsOnlyTheMostRecentlyUsedPipelinesRunning) {
  // The number of processes in one eng-spa pipeline, as written by modeText().
  constexpr std::size_t kStages = 2;
  // Taken from the server itself, so the test follows a changed limit. It has to stay below the
  // fifty pairs used here, or the first pipeline would not be ended.
  const std::size_t bound = translation::TranslationServer::kMaximumLivePipelines;
  for (const std::string version : {"26", "15"}) {
    systemVersion = version;
    InteractiveHelper helper(helperEnvironment());
    // Fifty pair keys, every one served by the eng-spa mode: "es-AA", "es-AB", ...
    std::vector<std::string> targets;
    // The first letter changes after 26 targets: 0 gives "es-AA", 27 gives "es-BB" and 49 gives
    // "es-BX".
    for (int i = 0; i < 50; ++i) targets.push_back(std::string("es-") + char('A' + i / 26) + char('A' + i % 26));
    std::size_t most = 0;
    for (const auto& target : targets) {
      EXPECT_EQ(helper.exchange(translateLine("en", target, "x")), textReply("1:X")) << target;
      // Counted after each reply, because a peak in the middle would not show in the final count.
      most = std::max(most, childProcessCount(helper.pid()));
    }
    // Equality checks both sides: the limit is reached, so pipelines really are kept, and it is
    // not passed.
    EXPECT_EQ(most, bound * kStages) << "system " << version;
    EXPECT_EQ(childProcessCount(helper.pid()), bound * kStages);
    // The latest pair kept its pipeline; the first one's was ended and starts again.
    EXPECT_EQ(helper.exchange(translateLine("en", targets.back(), "y")), textReply("2:Y"));
    EXPECT_EQ(helper.exchange(translateLine("en", targets.front(), "y")), textReply("1:Y"));
    // Starting the first pair again had to push out another pipeline, so the total stays the same.
    EXPECT_EQ(childProcessCount(helper.pid()), bound * kStages);
    EXPECT_EQ(helper.finish(), 0);
  }
}

TEST_F(TranslationHelperTest, ServeAnswersEachLineBeforeTheNextArrives) {
  InteractiveHelper helper(helperEnvironment());
  // The second request is sent only after the first reply has been read. A helper that held its
  // replies back until the end of its input would run into the timeout in exchange().
  EXPECT_EQ(helper.exchange(translateLine("en", "es", "first")), textReply("1:FIRST"));
  EXPECT_EQ(helper.exchange(translateLine("en", "es", "second")), textReply("2:SECOND"));
  EXPECT_EQ(helper.finish(), 0);
}

// The installed Debian pair, through the real Apertium programs.
class RealApertiumTest : public ::testing::Test {
 protected:
  ScopedTestEnvironment environment;

  ProcessResult run(const std::string& input, bool serve = false) const {
    std::vector<std::string> arguments{helperPath()};
    if (serve) arguments.push_back("--serve");
    // Uses the system's modes folder, so these tests need the English and Spanish pair to be
    // installed. The installer is left empty.
    return runProcess(arguments, input,
                      {{"SONMARK_APERTIUM_MODES", "/usr/share/apertium/modes"},
                       {"SONMARK_TRANSLATION_SYSTEM_VERSION", "26"},
                       {"SONMARK_APERTIUM_INSTALLER", ""}});
  }
};

TEST_F(RealApertiumTest, ChecksAndTranslatesEnglishToSpanish) {
  EXPECT_EQ(run(R"({"action":"check","source":"en","target":"es"})" "\n").standardOutput, kInstalled + "\n");
  EXPECT_EQ(run(R"({"action":"check","source":"en","target":"ja"})" "\n").standardOutput, kUnsupported + "\n");
  // Whether Catalan is installed depends on the machine, and "downloadable" is the right answer
  // only where its mode is missing.
  if (!fs::exists("/usr/share/apertium/modes/eng-cat.mode")) {
    EXPECT_EQ(run(R"({"action":"check","source":"en","target":"ca"})" "\n").standardOutput, kDownloadable + "\n");
  }

  const auto result = run(translateLine("en", "es", "Hello world") + "\n");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "");
  const auto reply = nlohmann::json::parse(result.standardOutput);
  EXPECT_EQ(reply["ok"], true);
  const std::string text = reply["text"];
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, "Hello world");
  EXPECT_EQ(text, "Hola Mundo");
}

// Apertium's own command-line translation of a text, as the reference.
std::string apertiumReference(const std::string& direction, const std::string& text) {
  const auto result = runProcess({"/usr/bin/apertium", "-u", direction}, text);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  std::string output = result.standardOutput;
  while (!output.empty() && output.back() == '\n' && (text.empty() || text.back() != '\n')) output.pop_back();
  return output;
}

TEST_F(RealApertiumTest, ServeTranslatesAsApertiumDoesWithOneProcessPerPair) {
  // The second text holds characters with a meaning in Apertium's stream format, such as brackets,
  // slash, ^ and $, which must come through as plain text. The opposite direction comes between
  // requests of the first one, so the helper has to switch pairs and return.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"eng-spa", "Good morning"},
      {"eng-spa", "The dog [barks] at 5/6 people.\n\nNew line\twith a tab and \"quotes\" ^$@<>{}~."},
      {"spa-eng", "Buenos días, ¿cómo estás?"},
      {"eng-spa", "Hello world"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& [direction, text] : requests) {
    const bool english = direction == "eng-spa";
    const std::string source = english ? "en" : "es";
    const std::string target = english ? "es" : "en";
    // dump() escapes the line feeds and quotes inside the text, which keeps each request on one
    // line as the protocol needs.
    input += nlohmann::json{{"action", "translate"}, {"source", source}, {"target", target}, {"text", text}}.dump() +
             "\n";
    expected.push_back(apertiumReference(direction, text));
  }
  const auto result = run(input, true);
  EXPECT_EQ(result.exitStatus, 0);
  const auto lines = splitLines(result.standardOutput);
  // An assertion, not an expectation: the loop below uses one index for both lists.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto reply = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(reply["ok"], true) << lines[i];
    EXPECT_EQ(reply["text"], expected[i]) << lines[i];
  }
}

}  // namespace
}  // namespace sonmark::testing
