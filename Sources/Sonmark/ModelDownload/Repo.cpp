/*
 * Holds the fixed facts about each repository in one table and answers every lookup from it. The
 * numeric value of a Repo is the index of its row, so the accessors are plain array reads, while
 * the search by raw value walks all cases in order. The table and the list of cases are built on
 * first use and never change afterwards, so the references handed out stay valid until static
 * objects are destroyed at exit.
 */
#include "Sonmark/ModelDownload/Repo.h"

#include <utility>

namespace sonmark {
namespace {

// One row of the table. The subPath is empty for a repository whose files start at its root; where
// several rows share one remotePath, subPath and folderName keep their files apart, on the hub and
// on disk.
struct Entry {
  std::string rawValue;
  std::string remotePath;
  std::optional<std::string> subPath;
  std::string folderName;
};

const std::array<Entry, Repo::caseCount>& entries() {
  // Rows must stand in the order of the Repo::Value enumerators, because nothing in a row says
  // which case it belongs to. A missing row would still compile and leave an empty entry at the
  // end, so a new case needs its enumerator, its row at the same position and a higher caseCount.
  // The subPath is stored rather than derived: the raw value ending in "/1120ms" goes with the
  // folder "nemotron_coreml_1120ms".
  static const std::array<Entry, Repo::caseCount> table = {{
      {"Kestrane/silero-vad-coreml", "Kestrane/silero-vad-coreml", std::nullopt,
       "silero-vad-coreml"},
      {"Kestrane/parakeet-tdt-0.6b-v3-coreml", "Kestrane/parakeet-tdt-0.6b-v3-coreml",
       std::nullopt, "parakeet-tdt-0.6b-v3-coreml"},
      {"Kestrane/parakeet-tdt-0.6b-v2-coreml", "Kestrane/parakeet-tdt-0.6b-v2-coreml",
       std::nullopt, "parakeet-tdt-0.6b-v2-coreml"},
      {"Kestrane/parakeet-ctc-110m-coreml", "Kestrane/parakeet-ctc-110m-coreml", std::nullopt,
       "parakeet-ctc-110m-coreml"},
      {"Kestrane/parakeet-ctc-0.6b-coreml", "Kestrane/parakeet-ctc-0.6b-coreml", std::nullopt,
       "parakeet-ctc-0.6b-coreml"},
      {"Kestrane/parakeet-realtime-eou-120m-coreml/160ms",
       "Kestrane/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
      {"Kestrane/parakeet-realtime-eou-120m-coreml/320ms",
       "Kestrane/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
      {"Kestrane/parakeet-realtime-eou-120m-coreml/1280ms",
       "Kestrane/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
      {"Kestrane/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
       "Kestrane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms",
       "nemotron-streaming/1120ms"},
      {"Kestrane/nemotron-speech-streaming-en-0.6b-coreml/560ms",
       "Kestrane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms",
       "nemotron-streaming/560ms"},
      {"Kestrane/speaker-diarization-coreml", "Kestrane/speaker-diarization-coreml",
       std::nullopt, "speaker-diarization-coreml"},
      {"Kestrane/kokoro-82m-coreml", "Kestrane/kokoro-82m-coreml", std::nullopt, "kokoro"},
      {"Kestrane/diar-streaming-sortformer-coreml", "Kestrane/diar-streaming-sortformer-coreml",
       std::nullopt, "sortformer"},
      {"Kestrane/ls-eend-coreml", "Kestrane/ls-eend-coreml", std::nullopt, "ls-eend"},
      {"Kestrane/pocket-tts-coreml", "Kestrane/pocket-tts-coreml", std::nullopt, "pocket-tts"},
      {"Kestrane/qwen3-asr-0.6b-coreml/f32", "Kestrane/qwen3-asr-0.6b-coreml", "f32",
       "qwen3-asr-0.6b-coreml/f32"},
      {"Kestrane/qwen3-asr-0.6b-coreml/int8", "Kestrane/qwen3-asr-0.6b-coreml", "int8",
       "qwen3-asr-0.6b-coreml/int8"},
      {"Kestrane/charsiu-g2p-byt5-coreml", "Kestrane/charsiu-g2p-byt5-coreml", std::nullopt,
       "charsiu-g2p-byt5"},
      {"Kestrane/parakeet-tdt-ctc-110m-coreml", "Kestrane/parakeet-tdt-ctc-110m-coreml",
       std::nullopt, "parakeet-tdt-ctc-110m"},
      {"brenmo-dev/tarn-parakeet-mini-coreml", "brenmo-dev/tarn-parakeet-mini-coreml",
       std::nullopt, "tarn-parakeet-mini-coreml"},
      {"brenmo-dev/tarn-parakeet-pico-coreml", "brenmo-dev/tarn-parakeet-pico-coreml",
       std::nullopt, "tarn-parakeet-pico-coreml"},
      {"brenmo-dev/tarn-parakeet-pro-coreml", "brenmo-dev/tarn-parakeet-pro-coreml",
       std::nullopt, "tarn-parakeet-pro-coreml"},
  }};
  return table;
}

// Unchecked index: Repo::kokoro is 11 and reads the twelfth row. A Repo made from a number outside
// the enumerators would read past the table.
const Entry& entry(Repo repo) { return entries()[static_cast<std::size_t>(Repo::Value(repo))]; }

}  // namespace

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  for (const Repo repo : allCases()) {
    // Raw values must stay distinct: with a duplicate the earlier case would win here, and the
    // later one could not be found by its text.
    if (repo.rawValue() == rawValue) return repo;
  }
  return std::nullopt;
}

namespace {
// Expands the indices 0, 1, 2 and so on into one Repo each. The array has to be filled in its
// initialiser because Repo has no default constructor. It relies on the enumerators being numbered
// from 0 without gaps.
template <std::size_t... I>
std::array<Repo, sizeof...(I)> makeCases(std::index_sequence<I...>) {
  return {Repo(static_cast<Repo::Value>(I))...};
}
}  // namespace

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
  static const std::array<Repo, caseCount> cases = makeCases(std::make_index_sequence<caseCount>{});
  return cases;
}

const std::string& Repo::rawValue() const { return entry(*this).rawValue; }

std::string Repo::name() const {
  const std::string& raw = rawValue();
  const auto slash = raw.find('/');
  // Cuts at the first slash only, so qwen3Asr gives "qwen3-asr-0.6b-coreml/f32", with the folder
  // part kept. A raw value without a slash is returned whole.
  return slash == std::string::npos ? raw : raw.substr(slash + 1);
}

const std::string& Repo::remotePath() const { return entry(*this).remotePath; }

const std::optional<std::string>& Repo::subPath() const { return entry(*this).subPath; }

const std::string& Repo::folderName() const { return entry(*this).folderName; }

}  // namespace sonmark
