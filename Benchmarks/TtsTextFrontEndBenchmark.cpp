// The synthesis text front end on 10 kB and 100 kB of one repeated mixed paragraph, against a
// plain pass over the same text (UTF-8 to UTF-16, a grapheme walk, back to UTF-8).
#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "AggregateReporter.h"
#include "Sonmark/TTS/TextFrontEnd/TtsTextPreprocessor.h"

namespace {

const std::string paragraph =
    "On <say-as interpret-as=\"date\">12/25/2024</say-as> Dr. Lee paid $1,234.56 and $1.5 million, then "
    "\u00A32.50 at 3:05 and 10:30 for 2.5kg of <sub alias=\"tomatoes\">tmts</sub>, 5-10 kg of rice, 3 ft of rope, "
    "20 \u00B0C, 3.14 and 0.50 etc. Say <phoneme ph=\"t \u0259 m \u0251 t o\">tomato</phoneme>, [NASA](nasa) and "
    "[route](/\u0279ut/) vs. 1,000,000 others.\n";

// Appends whole paragraphs, so no tag or character is cut in half. The result can exceed the
// target by up to one paragraph less a byte: with a 430-byte piece and a target of 10,000 it would
// be 24 copies, 10,320 bytes.
std::string textOfSize(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += paragraph;
  return text;
}

// What any pass over the text costs at least.
std::size_t plainPass(const std::string& text) {
  // The break iterator works on this string without owning it, so the string must stay alive and
  // unchanged during the walk. Being declared first, it is also destroyed after the iterator.
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  characters->setText(units);
  std::size_t count = 0;
  while (characters->next() != icu::BreakIterator::DONE) ++count;
  std::string back;
  units.toUTF8String(back);
  // Both results go into the return value, so neither the walk nor the conversion back can be
  // dropped as unused work.
  return count + back.size();
}

// Must run before RunSpecifiedBenchmarks. The names built here are also the keys main looks up, so
// the prefix and suffix have to match in both places.
void registerBenchmarks() {
  for (const std::size_t kilobytes : {10, 100}) {
    const std::string text = textOfSize(kilobytes * 1000);
    const std::string suffix = std::to_string(kilobytes) + "kB";
    // The text is captured by value because the benchmark runs long after this function and its
    // local strings are gone.
    benchmark::RegisterBenchmark(("BM_Preprocess_" + suffix).c_str(), [text](benchmark::State& state) {
      for (auto _ : state) {
        auto result = sonmark::TtsTextPreprocessor::preprocessDetailed(text);
        benchmark::DoNotOptimize(result.text.data());
      }
      // This is the total over the iterations, from which the library derives bytes per second
      // using the real size of the text, not the nominal one.
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_PlainPass_" + suffix).c_str(), [text](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(plainPass(text));
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    })->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerBenchmarks();
  benchmark::Initialize(&argc, argv);
  sonmark::benchmarks::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Filled by the reporter during the run and used below as seconds per iteration, keyed by
  // benchmark name.
  auto& s = reporter.seconds;
  for (const std::size_t kilobytes : {10, 100}) {
    const std::string suffix = std::to_string(kilobytes) + "kB";
    const std::string ours = "BM_Preprocess_" + suffix;
    const std::string plain = "BM_PlainPass_" + suffix;
    // A filter on the command line can leave out either benchmark. Without this check, operator[]
    // would insert a zero and the divisions below would give meaningless figures.
    if (!s.count(ours) || !s.count(plain)) continue;
    // Characters here are bytes of the UTF-8 text.
    const double characters = static_cast<double>(textOfSize(kilobytes * 1000).size());
    // A text of 10,000 bytes handled in 0.002 s is printed as 5,000,000 characters/s. The last
    // figure is how many times longer the front end takes than the plain pass.
    std::printf("%zu kB: preprocessDetailed %.0f characters/s, plain pass %.0f characters/s, ratio %.1f\n", kilobytes,
                characters / s[ours], characters / s[plain], s[ours] / s[plain]);
  }
  if (s.count("BM_Preprocess_10kB") && s.count("BM_Preprocess_100kB")) {
    // Ten times the text should cost about ten times as much, and the goal leaves a tenth on top.
    // For example, 2 ms and 21 ms give 10.5, while quadratic growth would come out near 100.
    std::printf("time(100 kB) / time(10 kB): %.2f (goal <= 11)\n", s["BM_Preprocess_100kB"] / s["BM_Preprocess_10kB"]);
  }
  benchmark::Shutdown();
  return 0;
}
