/*
 * Turns the size of a bundle's files into a byte limit and keeps a running total against it. The
 * limit is fixed at construction, and spending moves only the total, which stays between zero and
 * the limit. The texts and the per-array limit just read the account.
 */
#include "Sonmark/Platform/ModelRuntime/Memory/LoadBudget.h"

#include <algorithm>
#include <limits>

namespace sonmark {

int64_t saturatingBytes(int64_t a, int64_t b, int64_t c) {
  constexpr int64_t kMaximum = std::numeric_limits<int64_t>::max();
  a = std::max<int64_t>(a, 0);
  b = std::max<int64_t>(b, 0);
  c = std::max<int64_t>(c, 0);
  // Dividing first tests the product without overflowing; the clamps keep `kMaximum - c` in range,
  // and b = 0 skips the division.
  if (b != 0 && a > (kMaximum - c) / b) return kMaximum;
  return a * b + c;
}

LoadBudget::LoadBudget(int64_t fileBytes)
    : fileBytes_(std::max<int64_t>(fileBytes, 0)),
      limit_(saturatingBytes(fileBytes_, kLoadBudgetBytesPerFileByte, kLoadBudgetFloorBytes)) {}

bool LoadBudget::spend(int64_t bytes) {
  // Comparing with what remains avoids a sum that could overflow.
  if (bytes < 0 || bytes > remaining()) return false;
  spent_ += bytes;
  return true;
}

std::string LoadBudget::description() const {
  return std::to_string(limit_) + " bytes (" + std::to_string(kLoadBudgetFloorBytes >> 20) + " MiB and " +
         std::to_string(kLoadBudgetBytesPerFileByte) + " × " + std::to_string(fileBytes_) + " bytes of files)";
}

std::string LoadBudget::exceeded(int64_t bytes) const {
  return std::to_string(bytes) + " bytes, past the load's budget of " + description() +
         (spent_ > 0 ? ", of which " + std::to_string(spent_) + " are spent already" : "");
}

int64_t LoadBudget::predictionArrayLimit(int64_t givenBytes) const {
  return saturatingBytes(givenBytes, kPredictionArrayBytesPerGivenByte, limit_);
}

}  // namespace sonmark
