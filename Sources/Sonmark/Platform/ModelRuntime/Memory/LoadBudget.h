#pragma once

// What loading a model may materialise, and how large one array of its predictions may be. A
// downloaded bundle drives both: a 427-byte program can declare a constant of 10 GB, a 4 MB one
// compressed weights that decode to 4 GB, a 600-byte one a state of 8 GB. The budget follows
// what the bundle's files hold, the one thing it cannot claim for free; its declared shapes are
// claims (a 600-byte bundle may declare an output of 16 GB), so they raise nothing.

#include <cstdint>
#include <string>

namespace sonmark {

// The rule, the one place it is written: 256 MiB, plus 64 bytes for each byte of the bundle's
// files (its program or module and its weight files). A weight file's byte decodes to at most 32
// bytes of float32 weights (a 1-bit palette or mask; fp16 weights take 2, 4-bit palettes 8), and
// libtorch's freezing may hold copies while it rewrites them: a TorchScript loop over 24 layers
// that share 50 MB of weights held 2 GB, 40 times its file, until equal constants merged again.
inline constexpr int64_t kLoadBudgetFloorBytes = int64_t{256} << 20;
inline constexpr int64_t kLoadBudgetBytesPerFileByte = 64;
// One array of a prediction may take the budget plus 16 bytes for each byte of the arrays the
// call is given (its inputs and states), which a caller really holds.
inline constexpr int64_t kPredictionArrayBytesPerGivenByte = 16;

// `a` · `b` + `c` for non-negative values, saturating at the largest int64.
int64_t saturatingBytes(int64_t a, int64_t b, int64_t c = 0);

// One load's account: the bundle's budget and what the load has counted against it.
class LoadBudget {
 public:
  explicit LoadBudget(int64_t fileBytes = 0);

  int64_t fileBytes() const { return fileBytes_; }
  int64_t limit() const { return limit_; }
  int64_t spent() const { return spent_; }
  int64_t remaining() const { return limit_ - spent_; }
  // Counts `bytes` against the budget; false, counting nothing, when they do not fit.
  bool spend(int64_t bytes);
  // "268443648 bytes (256 MiB and 64 × 128 bytes of files)"
  std::string description() const;
  // Why `bytes` more do not fit: "8589934592 bytes, past the load's budget of …", with what the
  // load has spent already when it has spent any.
  std::string exceeded(int64_t bytes) const;

  // The largest one array of a prediction may be, given arrays of `givenBytes`.
  int64_t predictionArrayLimit(int64_t givenBytes) const;

 private:
  int64_t fileBytes_ = 0;
  int64_t limit_ = 0;
  int64_t spent_ = 0;
};

}  // namespace sonmark
