#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark::translation {

// Anything that goes wrong while reading a mode or running its pipeline. Its text is for
// diagnosis only; the protocol never passes it on.
class ApertiumError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Plain text to Apertium's stream format, as the text deformatter does it: reserved
// characters escaped, blanks other than a single space kept in superblanks, and a sentence
// end marked before paragraph breaks and at the end of the text.
std::string deformatText(std::string_view text);

// The stream format back to plain text: superblanks opened, escapes removed, the inserted
// sentence ends dropped.
std::string reformatText(std::string_view stream);

// One program of a pipeline with its arguments.
using Command = std::vector<std::string>;

// Reads the pipeline of a mode file ("prog 'arg' | prog …"). Only plain words, quoted words
// and the "$1"/"$2" option slots are accepted; anything a shell would interpret otherwise is
// refused, because the stages are started directly, never through a shell. "$1" becomes the
// generator's no-unknown-word-marks option. With `nullFlush` every stage gets "-z".
std::vector<Command> parseModePipeline(std::string_view mode, bool nullFlush);

// A running pipeline in null-flush mode: each block written is answered by one block.
class ApertiumProcess {
 public:
  explicit ApertiumProcess(const std::vector<Command>& stages);
  ~ApertiumProcess();
  ApertiumProcess(const ApertiumProcess&) = delete;
  ApertiumProcess& operator=(const ApertiumProcess&) = delete;

  // Sends one block (already in stream format) and returns the pipeline's answer to it.
  // Throws ApertiumError when the pipeline fails, and also when any stage has ended or the
  // output has closed by the time the answer is in: only a whole live pipeline answers. The
  // process is then no longer usable.
  std::string exchange(std::string_view block);
  // False once the pipeline failed or a stage has ended.
  bool isUsable() const;
  // Ends every stage and reaps it.
  void close();

 private:
  void fail(const std::string& message);
  // Fails when a stage has ended or the output has been closed.
  void checkAlive();

  std::vector<pid_t> pids_;
  // One descriptor per stage that becomes readable when the stage ends.
  std::vector<int> exits_;
  // The writing ends of the pipes between stages, held open so that a stage that dies never
  // hands the next one an end of input, which Apertium's programs answer with an empty block.
  std::vector<int> links_;
  int input_ = -1;
  int output_ = -1;
  bool broken_ = false;
  std::string pending_;
};

}  // namespace sonmark::translation
