/*
 * Supplies cosine and sine rows for rotary position encoding. The constructor derives the inverse
 * frequencies first, because computeRow multiplies them by a position, and then runs computeRow
 * once per position to fill two flat tables. Lookups copy from the tables below maxPosition_ and
 * go through computeRow beyond it, so both routes share one formula. After construction the tables
 * are only read.
 */
#include "Sonmark/ASR/Qwen3/Qwen3RoPE.h"

#include <algorithm>
#include <cmath>

#include "Sonmark/ASR/Qwen3/Qwen3AsrConfig.h"

namespace sonmark {

Qwen3RoPE::Qwen3RoPE() : headDim_(Qwen3AsrConfig::headDim), maxPosition_(Qwen3AsrConfig::maxCacheSeqLen) {
  const int64_t half = headDim_ / 2;
  const auto base = static_cast<float>(Qwen3AsrConfig::ropeTheta);
  invFreq_.resize(static_cast<std::size_t>(half));
  for (int64_t i = 0; i < half; ++i) {
    // The factor is exactly 1/128 in binary floating point, so i = 32 gives an exponent of exactly
    // 0.5. It presumes a headDim_ of 128 and has to change with it.
    const float exponent = static_cast<float>(2 * i) * 0.0078125f;  // 2i / 128
    invFreq_[static_cast<std::size_t>(i)] = 1.0f / std::pow(base, exponent);
  }
  cosTable_.assign(static_cast<std::size_t>(maxPosition_ * headDim_), 0.0f);
  sinTable_.assign(static_cast<std::size_t>(maxPosition_ * headDim_), 0.0f);
  for (int64_t p = 0; p < maxPosition_; ++p) {
    computeRow(p, cosTable_.data() + p * headDim_, sinTable_.data() + p * headDim_);
  }
}

void Qwen3RoPE::computeRow(int64_t position, float* cosRow, float* sinRow) const {
  const int64_t half = headDim_ / 2;
  const auto q = static_cast<float>(position);
  for (int64_t j = 0; j < half; ++j) {
    const float angle = invFreq_[static_cast<std::size_t>(j)] * q;
    float s, c;
    ::sincosf(angle, &s, &c);
    cosRow[j] = c;
    cosRow[j + half] = c;
    sinRow[j] = s;
    sinRow[j + half] = s;
  }
}

Qwen3RoPE::Rows Qwen3RoPE::computeRange(int64_t startPosition, int64_t count) const {
  Rows rows;
  if (count <= 0) return rows;
  const int64_t end = startPosition + count;
  // end is exclusive: with 512 tabulated positions, start 510 and count 2 are copied, while count
  // 3 computes all three rows.
  if (end <= maxPosition_) {
    const auto first = static_cast<std::ptrdiff_t>(startPosition * headDim_);
    const auto last = static_cast<std::ptrdiff_t>(end * headDim_);
    rows.cos.assign(cosTable_.begin() + first, cosTable_.begin() + last);
    rows.sin.assign(sinTable_.begin() + first, sinTable_.begin() + last);
    return rows;
  }
  rows.cos.resize(static_cast<std::size_t>(count * headDim_));
  rows.sin.resize(static_cast<std::size_t>(count * headDim_));
  for (int64_t i = 0; i < count; ++i) {
    computeRow(startPosition + i, rows.cos.data() + i * headDim_, rows.sin.data() + i * headDim_);
  }
  return rows;
}

Qwen3RoPE::Rows Qwen3RoPE::compute(int64_t position) const {
  Rows rows{std::vector<float>(static_cast<std::size_t>(headDim_)),
            std::vector<float>(static_cast<std::size_t>(headDim_))};
  fill(position, rows.cos.data(), rows.sin.data());
  return rows;
}

void Qwen3RoPE::fill(int64_t position, float* cosPtr, float* sinPtr) const {
  // position must not be negative, because the table offset is taken straight from it.
  if (position < maxPosition_) {
    const auto offset = static_cast<std::size_t>(position * headDim_);
    std::copy_n(cosTable_.data() + offset, headDim_, cosPtr);
    std::copy_n(sinTable_.data() + offset, headDim_, sinPtr);
  } else {
    computeRow(position, cosPtr, sinPtr);
  }
}

}  // namespace sonmark
