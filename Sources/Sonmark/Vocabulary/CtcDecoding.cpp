/*
 * Turns per-frame token log-probabilities into text, either by taking the best token of each frame
 * or by a prefix beam search that can add word scores from a language model. The array overloads
 * copy the first batch item into rows and hand over to the row versions. For each frame the beam
 * search builds a new map of hypotheses from the last one, keyed by prefix, so that different
 * alignments of the same ids pool their probabilities. Both decoders get their text from
 * decodeCtcTokenIds, which joins the vocabulary pieces.
 */
#include "Sonmark/Vocabulary/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "Sonmark/ASR/Tokenizer.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

namespace {

// The logarithm of probability zero. logAddExp returns its other argument unchanged when it meets
// this value.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kMark = "\xE2\x96\x81";  // U+2581

// Multiplying before each XOR makes the hash depend on the order of the ids, so {1, 2} and {2, 1}
// normally differ. A collision costs only time, because the map still compares whole prefixes.
struct PrefixHash {
  std::size_t operator()(const std::vector<std::int64_t>& prefix) const noexcept {
    std::size_t hash = prefix.size();
    for (const std::int64_t id : prefix) hash = hash * 1000003u ^ std::hash<std::int64_t>{}(id);
    return hash;
  }
};

using BeamMap = std::unordered_map<std::vector<std::int64_t>, CtcBeam, PrefixHash>;

// Every logical element of a three-dimensional array's first batch item, as T rows of V floats,
// read through its strides and element type.
std::optional<std::vector<std::vector<float>>> rowsOf(const MLMultiArray& array) {
  if (array.shape().size() != 3) return std::nullopt;
  const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(array.shape()[1], 0));
  const auto tokens = static_cast<std::size_t>(std::max<std::int64_t>(array.shape()[2], 0));
  // An empty batch gives no rows instead of nullopt; the decoders return "" for either.
  if (array.shape()[0] < 1) return std::vector<std::vector<float>>{};
  std::vector<std::vector<float>> rows(frames, std::vector<float>(tokens));
  for (std::size_t t = 0; t < frames; ++t) {
    // The first batch item fills the first frames × tokens logical positions, so the index needs
    // no batch offset.
    for (std::size_t v = 0; v < tokens; ++v) rows[t][v] = array.floatAt(t * tokens + v);
  }
  return rows;
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

float logAddExp(float a, float b) {
  // These two returns also keep -∞ out of the subtraction below, where -∞ minus -∞ would give NaN.
  if (a == kNegativeInfinity) return b;
  if (b == kNegativeInfinity) return a;
  // Factoring out the larger value keeps both exponents at or below 0. For a = b = -1000 a direct
  // exp would underflow to 0; here the result is -1000 + ln 2, about -999.31.
  const float m = a > b ? a : b;
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<std::int64_t>& ids, const CtcVocabulary& vocabulary) {
  std::string joined;
  for (const std::int64_t id : ids) {
    // Ids without a vocabulary entry add nothing to the text.
    if (const auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
  }
  return textOfPieces(joined);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId) {
  std::vector<std::int64_t> ids;
  // No column index equals -1, so the first frame's token cannot be taken for a repeat.
  std::int64_t previous = -1;
  for (const auto& row : logProbs) {
    if (row.empty()) continue;
    const auto best = static_cast<std::int64_t>(std::max_element(row.begin(), row.end()) - row.begin());
    if (best != blankId && best != previous) ids.push_back(best);
    // Updated for blanks too, which is what lets a repeat across a blank count: with blank 0, the
    // frame winners 5 5 0 5 give the ids 5 5.
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const MLMultiArray& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId) {
  const auto rows = rowsOf(logProbs);
  return rows ? ctcGreedyDecode(*rows, vocabulary, blankId) : std::string();
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates) {
  if (logProbs.empty() || logProbs.front().empty()) return "";
  // The first row fixes which ids may extend a prefix, for all later rows as well.
  const std::size_t tokenCount = logProbs.front().size();
  const auto width = static_cast<std::size_t>(std::max<std::int64_t>(beamWidth, 0));
  const auto candidates = static_cast<std::size_t>(std::max<std::int64_t>(tokenCandidates, 0));
  auto pieceOf = [&](std::int64_t id) -> std::string {
    const auto it = vocabulary.find(id);
    return it == vocabulary.end() ? std::string() : it->second;
  };
  auto joinedPieces = [](const std::vector<std::string>& pieces) {
    return std::accumulate(pieces.begin(), pieces.end(), std::string());
  };

  BeamMap beams;
  // The empty prefix starts with its whole probability, ln 1 = 0, on the blank side, since no
  // token has been emitted yet.
  beams.emplace(std::vector<std::int64_t>{}, CtcBeam{{}, 0.0f, kNegativeInfinity, 0.0f, {}, std::nullopt});
  for (const auto& row : logProbs) {
    // Entries past a short row's end count as probability zero.
    auto value = [&](std::int64_t id) {
      return id >= 0 && static_cast<std::size_t>(id) < row.size() ? row[static_cast<std::size_t>(id)] : kNegativeInfinity;
    };
    const float lpBlank = value(blankId);
    std::vector<std::int64_t> list;
    for (std::size_t id = 0; id < tokenCount; ++id) {
      if (static_cast<std::int64_t>(id) != blankId) list.push_back(static_cast<std::int64_t>(id));
    }
    // The list is in ascending id order before the sort, so among equal values the lower id
    // survives the cut.
    std::stable_sort(list.begin(), list.end(), [&](std::int64_t a, std::int64_t b) { return value(a) > value(b); });
    if (list.size() > candidates) list.resize(candidates);

    BeamMap next;
    // Adds one alignment's probability to a prefix in the next frame's map. The prefix alone
    // determines the word pieces and language score, so later arrivals change only the
    // probability.
    auto merge = [&](const std::vector<std::int64_t>& prefix, bool blankSide, float probability, const CtcBeam& fresh) {
      auto it = next.find(prefix);
      if (it == next.end()) {
        // The copied beam may still hold the previous frame's probabilities, so both sides are
        // overwritten before it is stored.
        CtcBeam beam = fresh;
        beam.prefix = prefix;
        (blankSide ? beam.pBlank : beam.pNonBlank) = probability;
        (blankSide ? beam.pNonBlank : beam.pBlank) = kNegativeInfinity;
        next.emplace(prefix, std::move(beam));
        return;
      }
      float& field = blankSide ? it->second.pBlank : it->second.pNonBlank;
      field = logAddExp(field, probability);
    };
    for (const auto& [prefix, beam] : beams) {
      const float acoustic = logAddExp(beam.pBlank, beam.pNonBlank);
      // A blank keeps the prefix as it is, whichever side the hypothesis was on.
      merge(prefix, true, lpBlank + acoustic, beam);
      for (const std::int64_t c : list) {
        const float p = value(c);
        float bonus = 0.0f;
        std::vector<std::string> newPieces = beam.wordPieces;
        std::optional<std::string> newPrev = beam.prevWord;
        if (lm != nullptr) {
          const std::string piece = pieceOf(c);
          // A marked piece starts a new word, so the pieces gathered so far form a complete word
          // and are scored now. With "c" and "at" pending, "▁the" scores "cat" and leaves "the"
          // pending.
          if (piece.compare(0, kMark.size(), kMark) == 0) {
            const std::string word = joinedPieces(beam.wordPieces);
            if (!word.empty()) {
              const auto previous = beam.prevWord ? std::optional<std::string_view>(*beam.prevWord) : std::nullopt;
              bonus = wordBonus + lmWeight * lm->score(word, previous);
              newPrev = word;
            }
            const std::string rest = piece.substr(kMark.size());
            newPieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
          } else {
            newPieces.push_back(piece);
          }
        }
        CtcBeam extended{{}, kNegativeInfinity, kNegativeInfinity, beam.lmScore + bonus, newPieces, newPrev};
        std::vector<std::int64_t> longer = prefix;
        longer.push_back(c);
        // A repeated token is a new emission only after a blank. For prefix {7} and token 7, the
        // non-blank share stays in {7} and the blank share moves to {7, 7}.
        if (!prefix.empty() && c == prefix.back()) {
          merge(prefix, false, beam.pNonBlank + p, beam);
          merge(longer, false, beam.pBlank + p, extended);
        } else {
          merge(longer, false, acoustic + p, extended);
        }
      }
    }
    std::vector<CtcBeam> sorted;
    sorted.reserve(next.size());
    for (auto& [prefix, beam] : next) sorted.push_back(std::move(beam));
    std::stable_sort(sorted.begin(), sorted.end(), [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
    // A width of 0 leaves no beams, so later frames have nothing to extend and the search returns
    // "".
    if (sorted.size() > width) sorted.resize(width);
    beams.clear();
    // The map entry builds its key before its value, so the prefix is copied before the beam is
    // moved from.
    for (auto& beam : sorted) beams.emplace(beam.prefix, std::move(beam));
  }

  const CtcBeam* best = nullptr;
  for (auto& [prefix, beam] : beams) {
    // The last word has no following marker to trigger its score, so it is scored here, before the
    // totals are compared. This can change which beam wins.
    if (lm != nullptr) {
      const std::string word = joinedPieces(beam.wordPieces);
      if (!word.empty()) {
        const auto previous = beam.prevWord ? std::optional<std::string_view>(*beam.prevWord) : std::nullopt;
        beam.lmScore += wordBonus + lmWeight * lm->score(word, previous);
      }
    }
    if (best == nullptr || beam.total() > best->total()) best = &beam;
  }
  return best == nullptr ? "" : decodeCtcTokenIds(best->prefix, vocabulary);
}

std::string ctcBeamSearch(const MLMultiArray& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                          std::int64_t tokenCandidates) {
  const auto rows = rowsOf(logProbs);
  return rows ? ctcBeamSearch(*rows, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates) : "";
}

}  // namespace sonmark
