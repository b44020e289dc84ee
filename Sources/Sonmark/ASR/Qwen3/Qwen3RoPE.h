#pragma once

#include <cstdint>
#include <vector>

namespace sonmark {

// Rotary position rows for the Qwen3 decoder, which takes each token's cosine and sine row as
// inputs. The first 512 positions (the decoder cache's capacity) are tabulated; later ones are
// computed with the same single-precision formula, so a computed row equals its table row bit
// for bit. A row holds the 64 frequencies' values twice: entries j and j + 64 are equal.
class Qwen3RoPE {
 public:
  struct Rows {
    std::vector<float> cos;
    std::vector<float> sin;
  };

  Qwen3RoPE();

  int64_t headDim() const { return headDim_; }
  int64_t maxPosition() const { return maxPosition_; }

  // count × 128 values per list: the rows of positions start … start + count − 1. When the
  // range ends past the table every row is computed.
  Rows computeRange(int64_t startPosition, int64_t count) const;
  Rows compute(int64_t position) const;
  // Writes the row's 128 cosines to cosPtr and 128 sines to sinPtr.
  void fill(int64_t position, float* cosPtr, float* sinPtr) const;

 private:
  void computeRow(int64_t position, float* cosRow, float* sinRow) const;

  std::vector<float> invFreq_;
  int64_t headDim_;
  std::vector<float> cosTable_;
  std::vector<float> sinTable_;
  int64_t maxPosition_;
};

}  // namespace sonmark
