// Reads a long English text aloud through VoiceHelper's request handler on espeak-ng and
// reports the peak of the process's memory while the request is handled, over the size of the
// reply line it produced (peak_over_reply; the reply holds the WAV file in base64).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "VoiceHelper/EspeakSynthesizer.h"
#include "VoiceHelper/VoiceHelper.h"

namespace {

using namespace sonmark::voicehelper;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  return 0;
}

// Starts the high-water mark afresh at the present resident size.
bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

std::string longText(std::size_t bytes) {
  static const std::string sentence =
      "The committee met on a grey Tuesday morning and talked for hours about the river, the bridge "
      "and the long road north, while the rain kept falling on the old town. ";
  std::string text;
  while (text.size() < bytes) text += sentence;
  return text;
}

void BM_VoiceHelperLongTextReply(benchmark::State& state) {
  EspeakSynthesizer synthesizer;
  RequestHandler handler(synthesizer, std::chrono::minutes(10));
  const std::string line =
      nlohmann::json{{"id", 1}, {"text", longText(static_cast<std::size_t>(state.range(0)))}, {"language", "en"}}
          .dump();
  double ratio = 0;
  double replyBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!resetPeak()) state.SkipWithError("cannot reset the peak resident size");
    const double before = statusBytes("VmRSS");
    state.ResumeTiming();
    const ReplyBuffer reply = handler.handle(line);
    state.PauseTiming();
    if (reply.view().rfind("{\"type\":\"result\"", 0) != 0) state.SkipWithError("no audio in the reply");
    replyBytes = static_cast<double>(reply.size());
    ratio = (statusBytes("VmHWM") - before) / replyBytes;
    state.ResumeTiming();
  }
  state.counters["reply_MB"] = replyBytes / 1e6;
  state.counters["peak_over_reply"] = ratio;
}

BENCHMARK(BM_VoiceHelperLongTextReply)->Arg(100 << 10)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
