#pragma once

#include <cstdint>
#include <vector>

namespace sonmark {

// Settings of the TDT greedy decoder.
struct TdtConfig {
  bool includeTokenDuration = true;
  int64_t maxSymbolsPerStep = 10;
  // Maps the joint model's duration index to encoder frames.
  std::vector<int64_t> durationBins{0, 1, 2, 3, 4};
  // The blank token, also the decoder's start symbol.
  int64_t blankId = 8192;
  int64_t boundarySearchFrames = 20;
  int64_t maxTokensPerChunk = 150;
  int64_t consecutiveBlankLimit = 5;

  TdtConfig() = default;
  TdtConfig(bool includeTokenDuration, int64_t maxSymbolsPerStep, std::vector<int64_t> durationBins,
            int64_t blankId, int64_t boundarySearchFrames, int64_t maxTokensPerChunk,
            int64_t consecutiveBlankLimit)
      : includeTokenDuration(includeTokenDuration),
        maxSymbolsPerStep(maxSymbolsPerStep),
        durationBins(std::move(durationBins)),
        blankId(blankId),
        boundarySearchFrames(boundarySearchFrames),
        maxTokensPerChunk(maxTokensPerChunk),
        consecutiveBlankLimit(consecutiveBlankLimit) {}

  static const TdtConfig& defaultConfig();

  bool operator==(const TdtConfig&) const = default;
};

}  // namespace sonmark
