// How the text paths of speech synthesis scale on hostile inputs: each is timed at a size n
// and at 4n, and should take at most 4.5 times as long for the larger text. The custom lexicon
// is also measured for memory, against the size of its file.
//
//   range      preprocessDetailed on one long run of digits
//   unit       preprocessDetailed on "one " repeated, then "x kg"
//   merge      Kokoro's mergeShortSentences on sentences without tokens ("🙂。")
//   presplit   Kokoro's chunk on one long sentence of pieces without tokens ("🙂; ")
//   split      PocketTTS splitSentences on "1.1" repeated
//   lexicon    TtsCustomLexicon::load of a generated file
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "Sonmark/TTS/Kokoro/KokoroChunker.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Sonmark/TTS/TextFrontEnd/TtsCustomLexicon.h"
#include "Sonmark/TTS/TextFrontEnd/TtsTextPreprocessor.h"

// Live and peak bytes of everything allocated through operator new in this program (not ICU's
// own allocations, which the lexicon makes only for a moment).
namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t live = liveBytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) +
                           malloc_usable_size(block);
  std::size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return block;
}

void uncounted(void* block) noexcept {
  if (block == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }

namespace {

struct Item {
  const char* name;
  const char* unit;
  std::size_t n;
};

const std::vector<Item>& items() {
  static const std::vector<Item> list{{"range", "digits", 20000},
                                      {"unit", "bytes", 20000},
                                      {"merge", "sentences", 2000},
                                      {"presplit", "pieces", 2000},
                                      {"split", "bytes", 60000},
                                      {"lexicon", "bytes", 5000000}};
  return list;
}

std::string repeatedTo(const std::string& piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

// Lines such as "Lexaber = l ɛ k s ə b ər", every word distinct and some capitalised, so that
// all three maps fill.
std::string lexiconText(std::size_t bytes) {
  static const char* const phonemes[] = {"a", "b", "d", "e", "k", "l", "m", "n", "s", "t", "ɛ", "ə", "ɪ", "ʊ", "ŋ",
                                         "θ", "ʃ", "ɹ", "oʊ", "eɪ", "aɪ"};
  std::string text;
  text.reserve(bytes + 64);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    std::string word;
    for (std::size_t v = i + 26; v > 0; v /= 26) word += static_cast<char>('a' + v % 26);
    if (i % 3 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    text += word + " =";
    for (std::size_t k = 0; k < 6 + i % 5; ++k) {
      text += ' ';
      text += phonemes[(i * 7 + k * 3) % std::size(phonemes)];
    }
    text += '\n';
  }
  return text;
}

std::filesystem::path lexiconFile(std::size_t bytes) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("sonmark-lexicon-" + std::to_string(::getpid()) + "-" + std::to_string(bytes) + ".txt");
  if (!std::filesystem::exists(file)) std::ofstream(file, std::ios::binary) << lexiconText(bytes);
  return file;
}

struct Memory {
  std::size_t file = 0;
  std::size_t peak = 0;      // while loading, the file's text included
  std::size_t retained = 0;  // the lexicon alone, once loaded
};

Memory lexiconMemory(std::size_t bytes) {
  const auto file = lexiconFile(bytes);
  Memory memory;
  memory.file = std::filesystem::file_size(file);
  const std::size_t before = liveBytes.load();
  peakBytes.store(before);
  const auto lexicon = sonmark::TtsCustomLexicon::load(file);
  memory.retained = liveBytes.load() - before;
  memory.peak = peakBytes.load() - before;
  benchmark::DoNotOptimize(lexicon.count());
  return memory;
}

std::string benchmarkName(const Item& item, std::size_t size) {
  return std::string("BM_") + item.name + "/" + std::to_string(size);
}

void registerItem(const Item& item, std::size_t size) {
  const std::string name = benchmarkName(item, size);
  const std::string which = item.name;
  benchmark::internal::Benchmark* registered = nullptr;
  if (which == "range" || which == "unit") {
    const std::string text = which == "range" ? std::string(size, '1') : repeatedTo("one ", size) + "x kg";
    registered = benchmark::RegisterBenchmark(name.c_str(), [text](benchmark::State& state) {
      for (auto _ : state) {
        benchmark::DoNotOptimize(sonmark::TtsTextPreprocessor::preprocessDetailed(text).text.size());
      }
    });
  } else if (which == "merge") {
    const std::vector<std::string> sentences(size, "\U0001F642\u3002");
    registered = benchmark::RegisterBenchmark(name.c_str(), [sentences](benchmark::State& state) {
      static const sonmark::KokoroChunker::Lexicon none;
      static const sonmark::KokoroChunker::Allowed nothing;
      const sonmark::KokoroChunker::Resolution resolution{none, none, nothing, std::nullopt};
      for (auto _ : state) {
        const auto merged = sonmark::KokoroChunker::mergeShortSentences(sentences, resolution, nullptr, 110);
        benchmark::DoNotOptimize(merged.size());
      }
    });
  } else if (which == "presplit") {
    // Over capacity at its start, so the sentence is split at its marks.
    std::string text = "hundred hundred ";
    for (std::size_t i = 0; i < size; ++i) text += "\U0001F642; ";
    text += "hi.";
    registered = benchmark::RegisterBenchmark(name.c_str(), [text](benchmark::State& state) {
      static const sonmark::KokoroChunker::Lexicon lexicon{{"hundred", std::vector<std::string>(99, "a")},
                                                           {"hi", {"h"}}};
      static const sonmark::KokoroChunker::Lexicon none;
      static const sonmark::KokoroChunker::Allowed allowed{"a", "h", " ", "."};
      const sonmark::KokoroChunker::Input input{lexicon, none, nullptr, 124, false, allowed, {}, std::nullopt};
      for (auto _ : state) benchmark::DoNotOptimize(sonmark::KokoroChunker::chunk(text, input).size());
    });
  } else if (which == "split") {
    const std::string text = repeatedTo("1.1", size);
    registered = benchmark::RegisterBenchmark(name.c_str(), [text](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(sonmark::PocketTtsSynthesizer::splitSentences(text).size());
    });
  } else {
    registered = benchmark::RegisterBenchmark(name.c_str(), [size](benchmark::State& state) {
      const auto file = lexiconFile(size);
      for (auto _ : state) benchmark::DoNotOptimize(sonmark::TtsCustomLexicon::load(file).count());
    });
  }
  registered->Unit(benchmark::kMillisecond)->Repetitions(3)->MinTime(0.2);
}

// The fastest repetition of each benchmark, in seconds per iteration: on a shared machine the
// steadiest estimate of a cost.
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  FastestReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  std::map<std::string, double> seconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double perIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string name = run.run_name.function_name;
      seconds[name] = seconds.count(name) ? std::min(seconds[name], perIteration) : perIteration;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& item : items()) {
    registerItem(item, item.n);
    registerItem(item, 4 * item.n);
  }
  benchmark::Initialize(&argc, argv);
  FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-8s %22s %12s %12s %8s\n", "item", "n", "time(n) s", "time(4n) s", "ratio");
  for (const auto& item : items()) {
    const auto small = reporter.seconds.find(benchmarkName(item, item.n));
    const auto large = reporter.seconds.find(benchmarkName(item, 4 * item.n));
    if (small == reporter.seconds.end() || large == reporter.seconds.end()) continue;
    const std::string n = std::to_string(item.n) + " " + item.unit;
    std::printf("%-8s %22s %12.4f %12.4f %8.2f%s\n", item.name, n.c_str(), small->second, large->second,
                large->second / small->second, large->second / small->second <= 4.5 ? "" : "  (goal <= 4.5)");
  }

  const Item& lexicon = items().back();
  for (const std::size_t bytes : {lexicon.n, 4 * lexicon.n}) {
    if (!reporter.seconds.count(benchmarkName(lexicon, bytes))) continue;
    const Memory m = lexiconMemory(bytes);
    const auto file = static_cast<double>(m.file);
    std::printf("lexicon of %zu bytes: %.1f MB retained (%.2f x the file), %.1f MB at the peak of loading (%.2f x)%s\n",
                m.file, static_cast<double>(m.retained) / 1e6, static_cast<double>(m.retained) / file,
                static_cast<double>(m.peak) / 1e6, static_cast<double>(m.peak) / file,
                static_cast<double>(m.peak) < 10.0 * file ? "" : "  (goal < 10 x)");
    std::filesystem::remove(lexiconFile(bytes));
  }
  benchmark::Shutdown();
  return 0;
}
