#pragma once

#include <cstddef>
#include <vector>

namespace sonmark {

// The unscaled forward DFT of a real frame of any length N ≥ 1:
//   X_k = Σ_n x_n · e^(−2πi·k·n/N), for the bins k = 0 … N/2.
// Even lengths run a complex transform of half length on the samples taken in pairs; the
// complex transform is mixed radix, with butterflies for the factors 2, 3, 4 and 5 and a
// generic butterfly for any other prime factor. The plan is read-only after construction, so
// one plan serves any number of threads, each with its own workspace.
class RealDFT {
 public:
  // Throws std::invalid_argument for a length of 0.
  explicit RealDFT(std::size_t length);

  std::size_t length() const { return length_; }
  // N/2 + 1.
  std::size_t binCount() const { return length_ / 2 + 1; }
  // Floats of scratch that every call needs.
  std::size_t workspaceSize() const { return workspaceSize_; }

  // `input` holds length() samples; `real` and `imag` receive binCount() values each.
  void forward(const float* input, float* real, float* imag, float* workspace) const;
  // |X_k|² into binCount() values.
  void power(const float* input, float* power, float* workspace) const;

 private:
  struct Complex {
    float re;
    float im;
  };

  // Transforms `in`, read with stride `fstride`, into `out`, one factor per stage; `scratch`
  // serves the generic butterfly.
  void transform(Complex* out, const Complex* in, std::size_t fstride, std::size_t stage,
                 Complex* scratch) const;
  void butterfly2(Complex* out, std::size_t twiddleStride, std::size_t m) const;
  void butterfly3(Complex* out, std::size_t twiddleStride, std::size_t m) const;
  void butterfly4(Complex* out, std::size_t twiddleStride, std::size_t m) const;
  void butterfly5(Complex* out, std::size_t twiddleStride, std::size_t m) const;
  void butterflyGeneric(Complex* out, std::size_t twiddleStride, std::size_t m, std::size_t p,
                        Complex* scratch) const;
  // Calls store(k, X_k) for k = 0 … N/2.
  template <class Store>
  void eachBin(const float* input, float* workspace, Store&& store) const;

  std::size_t length_;
  // Length of the complex transform: N/2 for even N, N for odd N.
  std::size_t complexLength_;
  std::size_t workspaceSize_ = 0;
  // Radix and remaining length of each stage, outermost first.
  std::vector<std::size_t> radices_;
  std::vector<std::size_t> remaining_;
  std::size_t largestGenericRadix_ = 0;
  // e^(−2πi·j/M) for the complex transform of length M.
  std::vector<Complex> twiddles_;
  // e^(−2πi·k/N) for the even-length split, k = 0 … N/2.
  std::vector<Complex> split_;
};

}  // namespace sonmark
