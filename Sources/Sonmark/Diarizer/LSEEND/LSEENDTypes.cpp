/*
 * Implements the error prefixes, the row-major float matrix and the JSON form of progress records.
 * A matrix gets its shape checked only in the public constructor; `validating` stores whatever it
 * is given, so element and row access test their offsets against the real value buffer instead of
 * relying on `rows_`. The cutting, stacking and sigmoid methods leave their source alone and
 * return a new matrix. Size and offset products on the checked paths go through `product`, so an
 * overflow becomes an invalidMatrixShape error and not a wrapped index.
 */
#include "Sonmark/Diarizer/LSEEND/LSEENDTypes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace sonmark {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added case. The empty string is reached only by a value outside the enumeration.
const char* LSEENDError::prefix(Case kind) {
  switch (kind) {
    case Case::invalidMetadata: return "Invalid LS-EEND metadata: ";
    case Case::invalidMatrixShape: return "Invalid LS-EEND matrix shape: ";
    case Case::unsupportedAudio: return "Unsupported LS-EEND audio input: ";
    case Case::modelPredictionFailed: return "LS-EEND CoreML prediction failed: ";
    case Case::missingFeature: return "Missing CoreML feature: ";
    case Case::invalidPath: return "Invalid LS-EEND path: ";
    case Case::modelLoadFailed: return "Failed to load LS-EEND model: ";
  }
  return "";
}

// Matrix

namespace {

// rows × columns, or nothing when it overflows.
bool product(int64_t rows, int64_t columns, int64_t& result) {
  return !__builtin_mul_overflow(rows, columns, &result);
}

}  // namespace

// Members are assigned only after both checks pass. For 2 × 3 with five values the text reads
// "Expected 6 values, received 5."
LSEENDMatrix::LSEENDMatrix(int64_t rows, int64_t columns, std::vector<float> values) {
  if (rows < 0 || columns < 0) throw LSEENDError::invalidMatrixShape("Negative dimensions are not supported.");
  int64_t expected = 0;
  if (!product(rows, columns, expected) || expected != static_cast<int64_t>(values.size())) {
    // An overflowing product has no usable count, so the message then names the two sizes instead.
    const std::string wanted = product(rows, columns, expected) ? std::to_string(expected)
                                                                : std::to_string(rows) + " × " + std::to_string(columns);
    throw LSEENDError::invalidMatrixShape("Expected " + wanted + " values, received " +
                                          std::to_string(values.size()) + ".");
  }
  rows_ = rows;
  columns_ = columns;
  values_ = std::move(values);
}

LSEENDMatrix LSEENDMatrix::validating(int64_t rows, int64_t columns, std::vector<float> values) {
  LSEENDMatrix matrix;
  matrix.rows_ = rows;
  matrix.columns_ = columns;
  matrix.values_ = std::move(values);
  return matrix;
}

// Zero or negative sizes skip the allocation but are still stored, so `zeros(0, 5)` remains a
// matrix of width 5.
LSEENDMatrix LSEENDMatrix::zeros(int64_t rows, int64_t columns) {
  int64_t count = 0;
  std::vector<float> values;
  if (rows > 0 && columns > 0) {
    if (!product(rows, columns, count)) {
      throw LSEENDError::invalidMatrixShape("A " + std::to_string(rows) + " × " + std::to_string(columns) +
                                            " matrix is too large.");
    }
    values.assign(static_cast<std::size_t>(count), 0.0f);
  }
  return validating(rows, columns, std::move(values));
}

LSEENDMatrix LSEENDMatrix::empty(int64_t columns) { return validating(0, columns, {}); }

// Maps (row, column) to its offset. The column needs its own test: in a 2 × 3 matrix (0, 3) would
// otherwise land on offset 3, which belongs to (1, 0). The row is bounded through the buffer size,
// so (1, 2) gives 5 and passes, while (2, 0) gives 6 and throws.
std::size_t LSEENDMatrix::flatIndex(int64_t row, int64_t column) const {
  int64_t index = 0;
  if (row < 0 || column < 0 || column >= columns_ || !product(row, columns_, index) ||
      __builtin_add_overflow(index, column, &index) || index >= static_cast<int64_t>(values_.size())) {
    throw LSEENDError::invalidMatrixShape("Element (" + std::to_string(row) + ", " + std::to_string(column) +
                                          ") is outside a " + std::to_string(rows_) + " × " +
                                          std::to_string(columns_) + " matrix.");
  }
  return static_cast<std::size_t>(index);
}

float LSEENDMatrix::operator()(int64_t row, int64_t column) const { return values_[flatIndex(row, column)]; }

float& LSEENDMatrix::operator()(int64_t row, int64_t column) { return values_[flatIndex(row, column)]; }

// The returned span views this matrix's buffer, so it dangles once the matrix is destroyed or its
// values are reallocated. Comparing `start` with size - columns avoids adding to a product that
// may already be near the limit: with 2 × 3, row 1 starts at 3 and fits, row 2 starts at 6 and
// throws.
std::span<const float> LSEENDMatrix::row(int64_t index) const {
  int64_t start = 0;
  if (index < 0 || columns_ < 0 || !product(index, columns_, start) ||
      start > static_cast<int64_t>(values_.size()) - columns_) {
    throw LSEENDError::invalidMatrixShape("Row " + std::to_string(index) + " is outside a " +
                                          std::to_string(rows_) + " × " + std::to_string(columns_) + " matrix.");
  }
  return std::span<const float>(values_).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(columns_));
}

// Keeps the leading columns of each row, with `count` clamped to 0 … columns. Taking 2 columns of
// the rows {1, 2, 3} and {4, 5, 6} gives {1, 2, 4, 5}. A count of 0 keeps the row count but holds
// no values.
LSEENDMatrix LSEENDMatrix::prefixingColumns(int64_t count) const {
  const int64_t kept = std::clamp<int64_t>(count, 0, std::max<int64_t>(columns_, 0));
  if (kept == columns_) return *this;
  if (rows_ < 1) return validating(0, kept, {});
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(rows_ * kept));
  for (int64_t r = 0; r < rows_; ++r) {
    const auto source = row(r);
    values.insert(values.end(), source.begin(), source.begin() + kept);
  }
  return validating(rows_, kept, std::move(values));
}

std::vector<std::vector<float>> LSEENDMatrix::rowMajorRows() const {
  std::vector<std::vector<float>> result;
  if (rows_ <= 0 || columns_ <= 0) return result;
  result.reserve(static_cast<std::size_t>(rows_));
  for (int64_t r = 0; r < rows_; ++r) {
    const auto source = row(r);
    result.emplace_back(source.begin(), source.end());
  }
  return result;
}

// The empty tests come before the width test, so an empty accumulator of another width simply
// yields the other operand: 0 × 4 followed by 3 × 2 gives 3 × 2.
LSEENDMatrix LSEENDMatrix::appendingRows(const LSEENDMatrix& other) const {
  if (isEmpty()) return other;
  if (other.isEmpty()) return *this;
  if (other.columns_ != columns_) {
    throw LSEENDError::invalidMatrixShape("Cannot stack a matrix of " + std::to_string(other.columns_) +
                                          " columns below one of " + std::to_string(columns_) + ".");
  }
  std::vector<float> values;
  values.reserve(values_.size() + other.values_.size());
  values.insert(values.end(), values_.begin(), values_.end());
  values.insert(values.end(), other.values_.begin(), other.values_.end());
  return validating(rows_ + other.rows_, columns_, std::move(values));
}

// Dropping more rows than exist leaves zero rows of the same width, because the count is capped at
// `rows_`.
LSEENDMatrix LSEENDMatrix::droppingFirstRows(int64_t count) const {
  if (count <= 0) return *this;
  return slicingRows(std::min(count, rows_), rows_);
}

// Copies the half-open range start..<end after clipping it to the matrix. With 4 rows, (-1, 2)
// gives rows 0 and 1, (3, 9) gives row 3, and (2, 2) gives no rows but keeps the width.
LSEENDMatrix LSEENDMatrix::slicingRows(int64_t start, int64_t end) const {
  const int64_t first = std::clamp<int64_t>(start, 0, std::max<int64_t>(rows_, 0));
  const int64_t last = std::min(end, rows_);
  if (first >= last) return validating(0, columns_, {});
  int64_t begin = 0;
  int64_t stop = 0;
  // Clipping used `rows_`, which `validating` does not compare with the buffer, so the end offset
  // is tested again before iterators are formed from it.
  if (columns_ < 0 || !product(first, columns_, begin) || !product(last, columns_, stop) ||
      stop > static_cast<int64_t>(values_.size())) {
    throw LSEENDError::invalidMatrixShape("Rows " + std::to_string(first) + "..<" + std::to_string(last) +
                                          " are outside a " + std::to_string(rows_) + " × " +
                                          std::to_string(columns_) + " matrix.");
  }
  return validating(last - first, columns_, std::vector<float>(values_.begin() + begin, values_.begin() + stop));
}

// A logit of 0 becomes 0.5. For a very negative logit the exponential overflows to infinity and
// the quotient is 0; NaN stays NaN.
LSEENDMatrix LSEENDMatrix::applyingSigmoid() const {
  LSEENDMatrix result = *this;
  for (float& value : result.values_) value = 1.0f / (1.0f + std::exp(-value));
  return result;
}

// Progress records

void to_json(nlohmann::json& json, const LSEENDStreamingProgress& progress) {
  // These five key names must stay in step with the ones `from_json` looks up.
  json = nlohmann::json{{"chunkIndex", progress.chunkIndex},
                        {"bufferSeconds", progress.bufferSeconds},
                        {"numFramesEmitted", progress.numFramesEmitted},
                        {"totalFramesEmitted", progress.totalFramesEmitted},
                        {"flush", progress.flush}};
}

namespace {

// nlohmann would turn 2.5 into 2 and true into 1; a decoder refuses both.
int64_t strictInteger(const nlohmann::json& json, const char* key) {
  const auto& value = json.at(key);
  // The library stores large positive integers as unsigned. 9223372036854775808, one above
  // INT64_MAX, counts as an integer but does not fit the signed result, so it is refused here.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be an integer, not " +
                                                      value.type_name(), &value);
  }
  return value.get<int64_t>();
}

}  // namespace

// Fields are filled one after another, so a throw part way leaves the earlier ones already
// overwritten.
void from_json(const nlohmann::json& json, LSEENDStreamingProgress& progress) {
  progress.chunkIndex = strictInteger(json, "chunkIndex");
  const auto& seconds = json.at("bufferSeconds");
  // An integer is a number too, so 2 is accepted and read as 2.0.
  if (!seconds.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("\"bufferSeconds\" must be a number, not ") +
                                                      seconds.type_name(), &seconds);
  }
  progress.bufferSeconds = seconds.get<double>();
  progress.numFramesEmitted = strictInteger(json, "numFramesEmitted");
  progress.totalFramesEmitted = strictInteger(json, "totalFramesEmitted");
  progress.flush = json.at("flush").get<bool>();
}

}  // namespace sonmark
