/*
 * Computes the discrete Fourier transform of a real signal and delivers bins 0 to length / 2. The
 * constructor factorises the complex length and tabulates the roots of unity; forward and power
 * then share eachBin, which runs the recursive transform and passes each bin to a callback. Even
 * lengths use a complex transform of half the length. After construction the tables are only read,
 * and working memory comes from the caller, who must provide workspaceSize_ floats per call.
 */
#include "Sonmark/Foundation/RealDFT.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sonmark {

namespace {

template <class C>
inline C multiply(C a, C b) {
  // Written out: std::complex's operator* checks for infinities on every product.
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// Gives e^(−2πi·j/n). The angle is computed in double and rounded once at the end, so errors do
// not build up along the table.
template <class C>
C root(std::size_t j, std::size_t n) {
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

}  // namespace

RealDFT::RealDFT(std::size_t length) : length_(length) {
  if (length == 0) throw std::invalid_argument("RealDFT: the length must be at least 1");
  complexLength_ = length % 2 == 0 ? length / 2 : length;

  // Fours first, then twos, then the odd primes in increasing order.
  std::size_t n = complexLength_;
  std::size_t p = 4;
  // Each stage records its radix and the length left after it. Length 400 has complex length 200,
  // giving radices 4, 2, 5, 5 and remainders 50, 25, 5, 1. Length 1 gives no stages.
  while (n > 1) {
    while (n % p != 0) {
      if (p == 4) {
        p = 2;
      } else if (p == 2) {
        p = 3;
      } else {
        p += 2;
      }
      // Smaller factors are already divided out, so once p² exceeds n, n is prime and becomes the
      // last radix directly.
      if (p * p > n) p = n;
    }
    n /= p;
    radices_.push_back(p);
    remaining_.push_back(n);
    // Radices 2 to 5 have their own butterflies; only larger ones need scratch space.
    if (p > 5 && p > largestGenericRadix_) largestGenericRadix_ = p;
  }

  twiddles_.reserve(complexLength_);
  for (std::size_t j = 0; j < complexLength_; ++j) twiddles_.push_back(root<Complex>(j, complexLength_));
  if (length % 2 == 0) {
    // One factor per delivered bin, k = M included, for separating the packed half-length result.
    for (std::size_t k = 0; k <= length / 2; ++k) split_.push_back(root<Complex>(k, length));
  }

  // Output of the complex transform, then (odd lengths) the complex copy of the input, then
  // the generic butterfly's scratch.
  workspaceSize_ = 2 * complexLength_ + (length % 2 == 0 ? 0 : 2 * length) + 2 * largestGenericRadix_;
}

// Splits the input into p interleaved sequences, transforms each into its own block of m outputs,
// then combines the blocks in place. fstride is the product of the radices already used, so
// fstride · p · m equals complexLength_ at every stage. `in` and `out` must not overlap, since
// input is still read after parts of the output are written.
void RealDFT::transform(Complex* out, const Complex* in, std::size_t fstride, std::size_t stage,
                        Complex* scratch) const {
  if (stage == radices_.size()) {  // length 1
    out[0] = in[0];
    return;
  }
  const std::size_t p = radices_[stage];
  const std::size_t m = remaining_[stage];
  if (m == 1) {
    // Sequences of length 1 are their own transform, so the last stage gathers them directly
    // instead of recursing.
    for (std::size_t k = 0; k < p; ++k) out[k] = in[k * fstride];
  } else {
    for (std::size_t q = 0; q < p; ++q) transform(out + q * m, in + q * fstride, fstride * p, stage + 1, scratch);
  }
  switch (p) {
    case 2: butterfly2(out, fstride, m); break;
    case 3: butterfly3(out, fstride, m); break;
    case 4: butterfly4(out, fstride, m); break;
    case 5: butterfly5(out, fstride, m); break;
    default: butterflyGeneric(out, fstride, m, p, scratch); break;
  }
}

void RealDFT::butterfly2(Complex* out, std::size_t fstride, std::size_t m) const {
  Complex* second = out + m;
  for (std::size_t u = 0; u < m; ++u) {
    const Complex t = multiply(second[u], twiddles_[u * fstride]);
    // The second half is written first because it needs the old out[u].
    second[u] = {out[u].re - t.re, out[u].im - t.im};
    out[u] = {out[u].re + t.re, out[u].im + t.im};
  }
}

void RealDFT::butterfly3(Complex* out, std::size_t fstride, std::size_t m) const {
  const float sine = twiddles_[fstride * m].im;  // −sin(2π/3)
  for (std::size_t k = 0; k < m; ++k) {
    const Complex s1 = multiply(out[k + m], twiddles_[k * fstride]);
    const Complex s2 = multiply(out[k + 2 * m], twiddles_[2 * k * fstride]);
    const Complex sum{s1.re + s2.re, s1.im + s2.im};
    // The difference is scaled by the sine here; exchanging its parts with a sign change below
    // multiplies it by i. The cosine of 2π/3 is the −0.5 in `middle`.
    const Complex difference{(s1.re - s2.re) * sine, (s1.im - s2.im) * sine};
    const Complex a = out[k];
    const Complex middle{a.re - 0.5f * sum.re, a.im - 0.5f * sum.im};
    out[k] = {a.re + sum.re, a.im + sum.im};
    out[k + m] = {middle.re - difference.im, middle.im + difference.re};
    out[k + 2 * m] = {middle.re + difference.im, middle.im - difference.re};
  }
}

// A four-point transform needs only the factors ±1 and ±i, so three twiddle products per k are
// enough. The largest index, 3·k·fstride, stays below complexLength_ because k < m, so no wrap is
// needed.
void RealDFT::butterfly4(Complex* out, std::size_t fstride, std::size_t m) const {
  for (std::size_t k = 0; k < m; ++k) {
    const Complex a = out[k];
    const Complex b = multiply(out[k + m], twiddles_[k * fstride]);
    const Complex c = multiply(out[k + 2 * m], twiddles_[2 * k * fstride]);
    const Complex d = multiply(out[k + 3 * m], twiddles_[3 * k * fstride]);
    const Complex aPlusC{a.re + c.re, a.im + c.im};
    const Complex aMinusC{a.re - c.re, a.im - c.im};
    const Complex bPlusD{b.re + d.re, b.im + d.im};
    const Complex bMinusD{b.re - d.re, b.im - d.im};
    out[k] = {aPlusC.re + bPlusD.re, aPlusC.im + bPlusD.im};
    out[k + 2 * m] = {aPlusC.re - bPlusD.re, aPlusC.im - bPlusD.im};
    // (a − c) ∓ i(b − d)
    out[k + m] = {aMinusC.re + bMinusD.im, aMinusC.im - bMinusD.re};
    out[k + 3 * m] = {aMinusC.re - bMinusD.im, aMinusC.im + bMinusD.re};
  }
}

// Of the fifth roots, the fourth and third are conjugates of the first (ya) and second (yb).
// Inputs 1 and 4, and 2 and 3, are therefore combined as sums and differences: outputs 1 and 4
// share s5 and differ in the sign of s6, and outputs 2 and 3 do the same with s11 and s12.
void RealDFT::butterfly5(Complex* out, std::size_t fstride, std::size_t m) const {
  const Complex ya = twiddles_[fstride * m];
  const Complex yb = twiddles_[fstride * 2 * m];
  Complex* f0 = out;
  Complex* f1 = out + m;
  Complex* f2 = out + 2 * m;
  Complex* f3 = out + 3 * m;
  Complex* f4 = out + 4 * m;
  for (std::size_t u = 0; u < m; ++u) {
    const Complex s0 = f0[u];
    const Complex s1 = multiply(f1[u], twiddles_[u * fstride]);
    const Complex s2 = multiply(f2[u], twiddles_[2 * u * fstride]);
    const Complex s3 = multiply(f3[u], twiddles_[3 * u * fstride]);
    const Complex s4 = multiply(f4[u], twiddles_[4 * u * fstride]);
    const Complex s7{s1.re + s4.re, s1.im + s4.im};
    const Complex s10{s1.re - s4.re, s1.im - s4.im};
    const Complex s8{s2.re + s3.re, s2.im + s3.im};
    const Complex s9{s2.re - s3.re, s2.im - s3.im};
    f0[u] = {s0.re + s7.re + s8.re, s0.im + s7.im + s8.im};
    const Complex s5{s0.re + s7.re * ya.re + s8.re * yb.re, s0.im + s7.im * ya.re + s8.im * yb.re};
    const Complex s6{s10.im * ya.im + s9.im * yb.im, -s10.re * ya.im - s9.re * yb.im};
    f1[u] = {s5.re - s6.re, s5.im - s6.im};
    f4[u] = {s5.re + s6.re, s5.im + s6.im};
    const Complex s11{s0.re + s7.re * yb.re + s8.re * ya.re, s0.im + s7.im * yb.re + s8.im * ya.re};
    const Complex s12{-s10.im * yb.im + s9.im * ya.im, s10.re * yb.im - s9.re * ya.im};
    f2[u] = {s11.re + s12.re, s11.im + s12.im};
    f3[u] = {s11.re - s12.re, s11.im - s12.im};
  }
}

// Evaluates the p-point sums directly, about p² products per u, so large prime factors are costly.
// The inputs are copied to scratch first because the outputs overwrite them.
void RealDFT::butterflyGeneric(Complex* out, std::size_t fstride, std::size_t m, std::size_t p,
                               Complex* scratch) const {
  const std::size_t n = complexLength_;
  for (std::size_t u = 0; u < m; ++u) {
    for (std::size_t q = 0, k = u; q < p; ++q, k += m) scratch[q] = out[k];
    for (std::size_t q1 = 0, k = u; q1 < p; ++q1, k += m) {
      Complex sum = scratch[0];
      std::size_t index = 0;
      // The table index for input q is q · step modulo n, covering both the twiddle and the
      // p-point root. With n = 7 and k = 3 the indices run 3, 6, 2, 5, 1, 4. Both terms are below
      // n, so one subtraction is enough to wrap.
      const std::size_t step = fstride * k % n;
      for (std::size_t q = 1; q < p; ++q) {
        index += step;
        if (index >= n) index -= n;
        const Complex t = multiply(scratch[q], twiddles_[index]);
        sum.re += t.re;
        sum.im += t.im;
      }
      out[k] = sum;
    }
  }
}

template <class Store>
void RealDFT::eachBin(const float* input, float* workspace, Store&& store) const {
  auto* spectrum = reinterpret_cast<Complex*>(workspace);
  const std::size_t m = complexLength_;
  if (length_ % 2 == 0) {
    // The samples in pairs are a complex signal z_n = x_2n + i·x_2n+1 of length M = N/2.
    auto* scratch = spectrum + m;
    // For 1, 2, 3, 4 the pairs are 1+2i and 3+4i, whose transform is 4+6i, −2−2i. The loop below
    // turns this into the bins 10, −2+2i and −2.
    transform(spectrum, reinterpret_cast<const Complex*>(input), 1, 0, scratch);
    // X_k = E_k + W^k·O_k, E_k = (Z_k + conj Z_M−k) / 2, O_k = (Z_k − conj Z_M−k) / 2i.
    for (std::size_t k = 0; k <= m; ++k) {
      // Z repeats with period M, so k = M reads Z_0 and k = 0 pairs Z_0 with itself.
      const Complex z = spectrum[k == m ? 0 : k];
      const Complex c = spectrum[k == 0 ? 0 : m - k];
      const Complex even{0.5f * (z.re + c.re), 0.5f * (z.im - c.im)};
      const Complex odd{0.5f * (z.im + c.im), -0.5f * (z.re - c.re)};
      const Complex turned = multiply(odd, split_[k]);
      store(k, Complex{even.re + turned.re, even.im + turned.im});
    }
  } else {
    auto* signal = spectrum + m;
    auto* scratch = signal + m;
    for (std::size_t n = 0; n < m; ++n) signal[n] = {input[n], 0.0f};
    transform(spectrum, signal, 1, 0, scratch);
    // The remaining bins of a real signal are conjugates of these: length 7 delivers bins 0 to 3.
    for (std::size_t k = 0; k <= m / 2; ++k) store(k, spectrum[k]);
  }
}

// `real` and `imag` each need room for length / 2 + 1 values.
void RealDFT::forward(const float* input, float* real, float* imag, float* workspace) const {
  eachBin(input, workspace, [&](std::size_t k, Complex x) {
    real[k] = x.re;
    imag[k] = x.im;
  });
}

// Squared magnitudes, with no square root or scaling by the length: 1, 2, 3, 4 gives 100, 8, 4.
void RealDFT::power(const float* input, float* power, float* workspace) const {
  eachBin(input, workspace, [&](std::size_t k, Complex x) { power[k] = x.re * x.re + x.im * x.im; });
}

}  // namespace sonmark
