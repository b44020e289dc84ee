/*
 * Refines an initial speaker labelling by alternating between estimating speaker models from soft
 * frame assignments and re-estimating the assignments from those models. refine() flattens the
 * rows, turns the labels into starting responsibilities, runs the iterations and unpacks the
 * result into soft and hard assignments. refineWithConstraints() adds a k-means pass when the
 * speaker count falls outside the allowed range. The iterations work on flat row-major arrays and
 * hold no object state, so the static routine can be called by itself.
 */
#include "Sonmark/Diarizer/Offline/VBxClustering.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <string>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Diarizer/Offline/KMeansClustering.h"
#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"
#include "Sonmark/Platform/Json.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/LinearAlgebra.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"

namespace sonmark {

namespace {

using LinearAlgebra::Transpose;

constexpr double kLog2Pi = 1.8378770664093453;

// Sizes are limited to the 32-bit signed range before the matrix products; refine() catches the
// resulting error and falls back to the starting assignment.
void checkRange(std::size_t value, const char* what) {
  if (value > static_cast<std::size_t>(INT32_MAX)) {
    throw ASRError::processingFailed(std::string(what) + " exceeds supported range");
  }
}

// Divides a row by its sum, or makes it uniform when the sum is not positive and finite.
void normalizeRow(double* row, std::size_t count) {
  double sum = 0;
  for (std::size_t k = 0; k < count; ++k) sum += row[k];
  if (sum > 0 && std::isfinite(sum)) {
    for (std::size_t k = 0; k < count; ++k) row[k] /= sum;
  } else {
    for (std::size_t k = 0; k < count; ++k) row[k] = 1.0 / static_cast<double>(count);
  }
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform)
    : config_(std::move(config)),
      pldaTransform_(std::move(pldaTransform)),
      signposter_(offline::kSignpostSubsystem, Signposter::pointsOfInterest) {}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int64_t>& initialClusters) const {
  if (rhoFeatures.empty()) return {};
  const std::size_t dimension = rhoFeatures.front().size();
  if (dimension == 0) {
    logger_.error("VBx received empty feature vectors");
    return {};
  }
  auto interval = signposter_.beginInterval("VBx Clustering Algorithm");
  const std::size_t frames = rhoFeatures.size();

  std::vector<double> phi = pldaTransform_.psi();
  // With every weight at 1 all dimensions count equally, so a psi vector of the wrong length
  // degrades the result instead of being indexed out of range.
  if (phi.size() != dimension) {
    logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                    std::to_string(dimension) + "); falling back to identity");
    phi.assign(dimension, 1.0);
  }

  std::map<int64_t, int64_t> histogram;
  for (int64_t label : initialClusters) ++histogram[label];
  // The number of distinct labels fixes K for the whole run; the iterations can drive a speaker's
  // weight towards 0 but never remove its column.
  const std::size_t speakers = histogram.empty() ? 1 : histogram.size();
  std::string table = "[";
  for (const auto& [label, count] : histogram) {
    if (table.size() > 1) table += ", ";
    table += std::to_string(label) + ": " + std::to_string(count);
  }
  logger_.debug("VBx warm start clusters: " + std::to_string(speakers) + " histogram: " + table + "]");

  std::vector<double> features(frames * dimension);
  for (std::size_t t = 0; t < frames; ++t) {
    // A row shorter than the first keeps zeros in its missing places, and a longer one is cut, so
    // each frame fills exactly its own slice.
    std::copy_n(rhoFeatures[t].begin(), std::min(dimension, rhoFeatures[t].size()), features.begin() + t * dimension);
  }

  std::vector<double> initial(frames * speakers, 0.0);
  if (initialClusters.empty()) {
    std::fill(initial.begin(), initial.end(), 1.0 / static_cast<double>(speakers));
  } else {
    // Labels beyond the frames would write past the responsibilities.
    const std::size_t labelled = std::min(frames, initialClusters.size());
    // Labels serve directly as column numbers, and the clamp keeps each one inside its row. Frames
    // without a label keep an all-zero row, which normalisation in runVBx turns into equal shares.
    const auto highest = static_cast<int64_t>(speakers) - 1;
    for (std::size_t j = 0; j < labelled; ++j) {
      const auto label = static_cast<std::size_t>(std::clamp<int64_t>(initialClusters[j], 0, highest));
      initial[j * speakers + label] = 1.0;
    }
  }

  Iterations result;
  try {
    // `initial` is passed by copy, so it is still intact for the handler below if the run throws.
    // The fallback then pairs it with uniform weights and an empty bound history.
    result = runVBx(features, frames, dimension, phi, initial, speakers, config_.vbx.maxIterations,
                    config_.vbx.convergenceTolerance, config_.clustering.warmStartFa, config_.clustering.warmStartFb,
                    7.0);
  } catch (const std::exception& error) {
    logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
    result = {std::move(initial), std::vector<double>(speakers, 1.0 / static_cast<double>(speakers)), {}};
  }

  VBxOutput output;
  output.gamma.resize(frames);
  std::vector<int64_t> hard(frames, 0);
  for (std::size_t t = 0; t < frames; ++t) {
    const auto begin = result.gamma.begin() + static_cast<std::ptrdiff_t>(t * speakers);
    output.gamma[t].assign(begin, begin + static_cast<std::ptrdiff_t>(speakers));
    // max_element returns the first of equal maxima, so a tie goes to the lowest speaker index.
    hard[t] = std::max_element(output.gamma[t].begin(), output.gamma[t].end()) - output.gamma[t].begin();
  }
  if (result.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [low, high] = std::minmax_element(result.pi.begin(), result.pi.end());
    logger_.debug("VBx mixture weights \u2013 min: " + json::decimalText(*low) + ", max: " + json::decimalText(*high) +
                  ", count: " + std::to_string(result.pi.size()));
  }
  output.pi = std::move(result.pi);
  output.hardClusters = {std::move(hard)};
  output.numClusters = static_cast<int64_t>(speakers);
  output.elbos = std::move(result.elbos);
  return output;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
  VBxOutput output = refine(rhoFeatures, initialClusters);
  if (!constraints) return output;
  const int64_t count = output.numClusters;
  if (constraints->minSpeakers <= count && count <= constraints->maxSpeakers) return output;
  // Picks the violated bound: with a range of 3 to 5, a count of 2 becomes 3 and a count of 7
  // becomes 5. An empty refine() result has count 0 and so lies below a minimum of 1.
  const int64_t target = count < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
  logger_.info("Speaker count " + std::to_string(count) + " outside bounds [" +
               std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
               "]; re-clustering to " + std::to_string(target));
  auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, std::nullopt);
  // Only the hard labels, centroids and counts are replaced. gamma, pi and elbos still describe
  // the VBx run, so their speaker dimension is originalClusterCount, not numClusters.
  output.hardClusters = {std::move(kmeans.clusters)};
  output.centroids = std::move(kmeans.centroids);
  output.numClusters = target;
  output.wasAdjusted = true;
  output.originalClusterCount = count;
  return output;
}

// Each pass derives the speaker posteriors (invL, alpha) from the responsibilities q, rescores
// each frame against them, then updates q, the weights pi and the lower bound. The order matters:
// alpha needs the new invL, and the scores need both plus the previous pi. With maxIterations of 0
// or less, the smoothed start and uniform weights come back with no bounds.
VBxClustering::Iterations VBxClustering::runVBx(const std::vector<double>& features, std::size_t frameCount,
                                                std::size_t dimension, const std::vector<double>& phi,
                                                std::vector<double> initialGamma, std::size_t speakerCount,
                                                int64_t maxIterations, double epsilon, double Fa, double Fb,
                                                double initSmoothing) {
  checkRange(frameCount, "VBx frame count");
  checkRange(speakerCount, "VBx speaker count");
  checkRange(dimension, "VBx feature dimension");
  const std::size_t T = frameCount;
  const std::size_t K = speakerCount;
  const std::size_t D = dimension;
  std::vector<double>& q = initialGamma;

  // Softens hard labels so that frames can change speaker. With smoothing 7 and two speakers, a
  // row (1, 0) becomes exp(0) and exp(-7), about 0.9991 and 0.0009 after normalising. A negative
  // value skips this step.
  if (initSmoothing >= 0) {
    for (std::size_t t = 0; t < T; ++t) {
      double* row = &q[t * K];
      double m = -INFINITY;
      for (std::size_t k = 0; k < K; ++k) m = std::max(m, initSmoothing * row[k]);
      for (std::size_t k = 0; k < K; ++k) row[k] = std::exp(initSmoothing * row[k] - m);
      normalizeRow(row, K);
    }
  }
  for (std::size_t t = 0; t < T; ++t) normalizeRow(&q[t * K], K);

  std::vector<double> pi(K, 1.0 / static_cast<double>(K));
  std::vector<double> phiFloor(D);
  std::vector<double> scale(D);
  for (std::size_t d = 0; d < D; ++d) {
    // The floor keeps the square root real and the weight positive; a NaN also fails the
    // comparison and takes the floor.
    phiFloor[d] = phi[d] > 1e-12 ? phi[d] : 1e-12;
    scale[d] = std::sqrt(phiFloor[d]);
  }
  std::vector<double> rho(T * D);
  std::vector<double> G(T);
  for (std::size_t t = 0; t < T; ++t) {
    double squares = 0;
    for (std::size_t d = 0; d < D; ++d) {
      const double x = features[t * D + d];
      rho[t * D + d] = x * scale[d];
      squares += x * x;
    }
    // The log density of the frame under a standard normal, which does not depend on the speaker
    // and so is computed once.
    G[t] = -0.5 * (static_cast<double>(D) * kLog2Pi + squares);
  }

  // The products are skinny (K is a handful of speakers): extra BLAS threads cost more in
  // start-up and synchronisation than they save, and far more on a busy machine.
  const ScopedIntraOpThreads oneThread(1);
  const double ratio = Fa / Fb;
  const std::vector<double> ones(T, 1.0);
  std::vector<double> N(K), invL(K * D), alpha(K * D), c(K), logp(T * K), lpi(K), L(T);
  std::vector<double> elbos;
  for (int64_t i = 0; i < maxIterations; ++i) {
    // Multiplying by a vector of ones sums each column of q, giving N[k], the soft number of
    // frames held by speaker k.
    LinearAlgebra::multiplyVector(Transpose::yes, T, K, 1.0, q.data(), K, ones.data(), 0.0, N.data());
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t d = 0; d < D; ++d) {
        // The posterior variance shrinks as a speaker gains frames: ratio 0.1, N 10 and phi 2 give
        // 1 + 2 = 3, so invL is 1/3. A speaker without frames keeps variance 1.
        const double denominator = 1 + ratio * N[k] * phiFloor[d];
        invL[k * D + d] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
      }
    }
    // alpha = ratio · invL ∘ (qᵀ · rho)
    LinearAlgebra::multiply(Transpose::yes, Transpose::no, K, D, T, 1.0, q.data(), K, rho.data(), D, 0.0,
                            alpha.data(), D);
    for (std::size_t j = 0; j < K * D; ++j) alpha[j] = ratio * invL[j] * alpha[j];
    for (std::size_t k = 0; k < K; ++k) {
      double sum = 0;
      for (std::size_t d = 0; d < D; ++d) {
        const double a = alpha[k * D + d];
        // Variance plus squared mean is the expected square of the speaker variable, weighted here
        // by phi; half of this sum is the penalty in the frame scores.
        sum += (invL[k * D + d] + a * a) * phiFloor[d];
      }
      c[k] = sum;
    }
    // logp = Fa · (rho · alphaᵀ − c / 2 + G)
    LinearAlgebra::multiply(Transpose::no, Transpose::yes, T, K, D, 1.0, rho.data(), D, alpha.data(), D, 0.0,
                            logp.data(), K);
    // The floor keeps the logarithm finite, about -18.4, for a speaker whose weight has dropped to
    // 0.
    for (std::size_t k = 0; k < K; ++k) lpi[k] = std::log(std::max(pi[k], 1e-8));
    for (std::size_t t = 0; t < T; ++t) {
      double* z = &logp[t * K];
      double m = -INFINITY;
      for (std::size_t k = 0; k < K; ++k) {
        // G[t] is the same for all speakers of a frame, so it cancels in the responsibilities, but
        // it is part of the bound through L[t].
        z[k] = Fa * (z[k] - 0.5 * c[k] + G[t]) + lpi[k];
        m = std::max(m, z[k]);
      }
      double sum = 0;
      for (std::size_t k = 0; k < K; ++k) {
        // Subtracting the row maximum avoids underflow. Scores of -1000 and -1001 would both give
        // exp = 0; shifted they give 1 and 0.368, or shares of 0.731 and 0.269.
        q[t * K + k] = std::exp(z[k] - m);
        sum += q[t * K + k];
      }
      if (sum > 0 && std::isfinite(sum)) {
        for (std::size_t k = 0; k < K; ++k) q[t * K + k] /= sum;
        // Adding m back undoes the shift, so L[t] is the logarithm of the sum of the unshifted
        // exponentials.
        L[t] = m + std::log(sum);
      } else {
        // A NaN score makes the sum NaN and leads here; equal shares keep it from spreading
        // through q into the next iteration.
        for (std::size_t k = 0; k < K; ++k) q[t * K + k] = 1.0 / static_cast<double>(K);
        L[t] = m;
      }
    }
    // The weights come from the updated q and take effect in the next iteration's scores.
    LinearAlgebra::multiplyVector(Transpose::yes, T, K, 1.0, q.data(), K, ones.data(), 0.0, pi.data());
    normalizeRow(pi.data(), K);

    double frameSum = 0;
    for (double value : L) frameSum += value;
    double logInvL = 0, sumInvL = 0, sumAlpha = 0;
    for (std::size_t j = 0; j < K * D; ++j) {
      logInvL += std::log(invL[j]);
      sumInvL += invL[j];
      sumAlpha += alpha[j] * alpha[j];
    }
    // The bound is the frame evidence minus a divergence of the speaker posteriors from their
    // standard normal prior, scaled by Fb. A posterior with variance 1 and mean 0 adds 0 - 1 - 0 +
    // 1 = 0.
    const double elbo = frameSum + (Fb / 2) * (logInvL - sumInvL - sumAlpha + static_cast<double>(K * D));
    elbos.push_back(elbo);
    // The first iteration has no predecessor, and without the i > 0 test the index would wrap
    // around. A NaN bound fails the comparison, so the loop then runs to maxIterations.
    if (i > 0 && std::abs(elbo - elbos[elbos.size() - 2]) < epsilon) break;
  }
  return {std::move(q), std::move(pi), std::move(elbos)};
}

}  // namespace sonmark
