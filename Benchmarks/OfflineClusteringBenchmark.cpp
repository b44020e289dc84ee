// The offline diarizer's clustering stages as the pipeline runs them, at the embedding counts of
// a 10- and a 60-minute recording, and VBx's iterations on CBLAS against the same products as
// plain loops.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "Sonmark/Diarizer/Offline/AHCClustering.h"
#include "Sonmark/Diarizer/Offline/OfflineStageOperations.h"
#include "Sonmark/Diarizer/Offline/VBxClustering.h"
#include "Support/Fixtures/Diarizer/OfflineDiarizerFixtures.h"

using namespace sonmark;

namespace {

using Clock = std::chrono::steady_clock;

// Default windows of 10 s every 2 s with three local speakers, about 1.5 embeddings per window.
constexpr int kTenMinutes = 900;
// Six times kTenMinutes, so the quadratic bound that the growth benchmark prints is 6 * 6 = 36.
constexpr int kSixtyMinutes = 5400;

// Gives each pair of neighbouring blobs one window and the local speakers 0 and 1: blob 5 lands in
// chunk 5 / 2 = 2 as speaker 5 % 2 = 1. blobs.rho is read with the same index as blobs.embeddings,
// so it must hold at least as many rows.
std::vector<TimedEmbedding> timedEmbeddings(const testing::offline::Blobs& blobs) {
  std::vector<TimedEmbedding> timed(blobs.embeddings.size());
  for (std::size_t i = 0; i < timed.size(); ++i) {
    timed[i].chunkIndex = static_cast<int64_t>(i / 2);
    timed[i].speakerIndex = static_cast<int64_t>(i % 2);
    timed[i].embedding256.assign(blobs.embeddings[i].begin(), blobs.embeddings[i].end());
    timed[i].rho128 = blobs.rho[i];
  }
  return timed;
}

// Training selection, agglomerative clustering, VBx, centroids and assignment, as the pipeline
// runs them; seconds.
double clusteringSeconds(const testing::offline::Blobs& blobs, const VBxClustering& vbx,
                         const OfflineDiarizerConfig& config) {
  const auto timed = timedEmbeddings(blobs);
  // The clock starts after the fixture is converted, so only the stages and the copying of the
  // training rows between them are measured.
  const auto start = Clock::now();
  const auto training = OfflineStages::selectTrainingEmbeddings(timed);
  std::vector<std::vector<double>> embeddings, rho;
  // The selection returns indices into timed. Both vectors are filled in the same pass, so row i
  // of embeddings and row i of rho describe the same embedding, and the labels in initial refer to
  // that row too.
  for (const auto index : training) {
    embeddings.emplace_back(timed[index].embedding256.begin(), timed[index].embedding256.end());
    rho.push_back(timed[index].rho128);
  }
  const auto initial = AHCClustering().cluster(embeddings, config.clustering.threshold);
  const auto output = vbx.refineWithConstraints(rho, embeddings, initial, std::nullopt);
  const auto centroids = OfflineStages::computeCentroids(embeddings, output, initial).centroids;
  const auto assignments = OfflineStages::assignEmbeddings(embeddings, centroids);
  // Makes the result observable; otherwise the optimiser could drop work whose outcome nobody
  // reads.
  benchmark::DoNotOptimize(assignments.data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

VBxClustering makeVbx(const OfflineDiarizerConfig& config) {
  auto plda = testing::loadFixtureModel(testing::offline::pldaFixture());
  return VBxClustering(config, PLDATransform(std::move(plda), std::vector<double>(128, 1.0)));
}

// Models and blobs are built before the loop, so neither size pays for them. The ratio is only
// reported beside the bound; exceeding it does not fail the run.
void BM_ClusteringGrowth10To60Minutes(benchmark::State& state) {
  const OfflineDiarizerConfig config;
  const auto vbx = makeVbx(config);
  const auto ten = testing::offline::speakerBlobs(4, kTenMinutes, 10);
  const auto sixty = testing::offline::speakerBlobs(4, kSixtyMinutes, 60);
  double t10 = 0, t60 = 0;
  for (auto _ : state) {
    t10 = clusteringSeconds(ten, vbx, config);
    t60 = clusteringSeconds(sixty, vbx, config);
  }
  const double ratio = t60 / t10;
  const double bound = std::pow(static_cast<double>(kSixtyMinutes) / kTenMinutes, 2);
  state.counters["n10"] = kTenMinutes;
  state.counters["n60"] = kSixtyMinutes;
  state.counters["seconds10"] = t10;
  state.counters["seconds60"] = t60;
  state.counters["ratio"] = ratio;
  std::printf("Clustering: %d embeddings %.3f s, %d embeddings %.3f s; ratio %.2f (quadratic bound %.0f)\n",
              kTenMinutes, t10, kSixtyMinutes, t60, ratio, bound);
}
BENCHMARK(BM_ClusteringGrowth10To60Minutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same iterations with the products written as plain loops.
VBxClustering::Iterations plainVBx(const std::vector<double>& x, std::size_t T, std::size_t D,
                                   const std::vector<double>& phiIn, std::vector<double> q, std::size_t K,
                                   int64_t maxIterations, double epsilon, double Fa, double Fb, double smoothing) {
  constexpr double kLog2Pi = 1.8378770664093453;
  const auto uniform = [K](double* row) {
    for (std::size_t k = 0; k < K; ++k) row[k] = 1.0 / static_cast<double>(K);
  };
  // Scales a row of K values to sum to 1. A zero or non-finite sum would turn the division into
  // NaN or infinity and carry it into later iterations, so such a row becomes uniform instead.
  const auto normalize = [&](double* row) {
    double sum = 0;
    for (std::size_t k = 0; k < K; ++k) sum += row[k];
    if (sum > 0 && std::isfinite(sum)) {
      for (std::size_t k = 0; k < K; ++k) row[k] /= sum;
    } else {
      uniform(row);
    }
  };
  // A softmax over smoothing * q softens hard labels. For the row 1, 0, 0, 0 with smoothing 7, m
  // is 7 and the exponentials are 1 and three times exp(-7), about 0.0009, which normalise to
  // about 0.997 and 0.0009. Subtracting the maximum keeps every exponent at or below 0, so exp
  // cannot overflow.
  for (std::size_t t = 0; t < T; ++t) {
    double* row = &q[t * K];
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < K; ++k) m = std::max(m, smoothing * row[k]);
    for (std::size_t k = 0; k < K; ++k) row[k] = std::exp(smoothing * row[k] - m);
    normalize(row);
    normalize(row);
  }
  std::vector<double> pi(K, 1.0 / static_cast<double>(K)), phi(D), v(D), rho(T * D), g(T);
  for (std::size_t d = 0; d < D; ++d) {
    // The floor keeps phi positive, so its square root and the products with it stay usable.
    phi[d] = std::max(phiIn[d], 1e-12);
    v[d] = std::sqrt(phi[d]);
  }
  for (std::size_t t = 0; t < T; ++t) {
    double squares = 0;
    for (std::size_t d = 0; d < D; ++d) {
      rho[t * D + d] = x[t * D + d] * v[d];
      squares += x[t * D + d] * x[t * D + d];
    }
    // The log density of the frame under a standard normal in D dimensions. It is the same for
    // each speaker, so it cancels when a row of q is normalised, but it still counts in the lower
    // bound.
    g[t] = -0.5 * (static_cast<double>(D) * kLog2Pi + squares);
  }
  std::vector<double> n(K), invL(K * D), alpha(K * D), c(K), logp(T * K), elbos;
  const double ratio = Fa / Fb;
  // The order within an iteration matters: n, invL and alpha come from the old q, the new q uses
  // the pi of the iteration before (uniform at first), and only then is pi recomputed.
  for (int64_t i = 0; i < maxIterations; ++i) {
    for (std::size_t k = 0; k < K; ++k) {
      n[k] = 0;
      for (std::size_t t = 0; t < T; ++t) n[k] += q[t * K + k];
    }
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t d = 0; d < D; ++d) {
        const double denominator = 1 + ratio * n[k] * phi[d];
        // With non-negative ratio, n and phi the denominator is at least 1, so invL lies in (0,
        // 1]. A speaker without frames has n = 0, hence invL 1 and alpha 0.
        invL[k * D + d] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
        double weighted = 0;
        // Together with the dot product of rho and alpha further down, this costs T * K * D
        // multiply-adds per iteration, the bulk of the work.
        for (std::size_t t = 0; t < T; ++t) weighted += q[t * K + k] * rho[t * D + d];
        alpha[k * D + d] = ratio * invL[k * D + d] * weighted;
      }
      c[k] = 0;
      for (std::size_t d = 0; d < D; ++d) c[k] += (invL[k * D + d] + alpha[k * D + d] * alpha[k * D + d]) * phi[d];
    }
    double lowerBound = 0;
    for (std::size_t t = 0; t < T; ++t) {
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < K; ++k) {
        double dot = 0;
        for (std::size_t d = 0; d < D; ++d) dot += rho[t * D + d] * alpha[k * D + d];
        // The floor under pi keeps the logarithm finite: a speaker whose weight fell to 0 gets
        // log(1e-8), about -18.4, instead of minus infinity.
        logp[t * K + k] = Fa * (dot - 0.5 * c[k] + g[t]) + std::log(std::max(pi[k], 1e-8));
        m = std::max(m, logp[t * K + k]);
      }
      double sum = 0;
      // Overwrites the row of q while summing it, which is possible because n and alpha no longer
      // need the old values. Since m was subtracted before exp, m + log(sum) is the log of the
      // unshifted sum, without overflow or total underflow.
      for (std::size_t k = 0; k < K; ++k) sum += q[t * K + k] = std::exp(logp[t * K + k] - m);
      if (sum > 0 && std::isfinite(sum)) {
        for (std::size_t k = 0; k < K; ++k) q[t * K + k] /= sum;
        lowerBound += m + std::log(sum);
      } else {
        uniform(&q[t * K]);
        lowerBound += m;
      }
    }
    for (std::size_t k = 0; k < K; ++k) {
      pi[k] = 0;
      for (std::size_t t = 0; t < T; ++t) pi[k] += q[t * K + k];
    }
    // The rows of q each sum to 1, so this in effect divides the speaker totals by T.
    normalize(pi.data());
    double logSum = 0, invSum = 0, alphaSquares = 0;
    for (std::size_t j = 0; j < K * D; ++j) {
      logSum += std::log(invL[j]);
      invSum += invL[j];
      alphaSquares += alpha[j] * alpha[j];
    }
    // Each speaker and dimension adds Fb / 2 * (log(invL) - invL - alpha^2 + 1), with the ones
    // gathered in K * D. The term is 0 for invL 1 and alpha 0, so an empty speaker leaves the
    // bound unchanged.
    elbos.push_back(lowerBound + Fb / 2 * (logSum - invSum - alphaSquares + static_cast<double>(K * D)));
    // The test on i comes first because elbos[i - 1] does not exist in the first iteration.
    if (i > 0 && std::abs(elbos[i] - elbos[i - 1]) < epsilon) break;
  }
  return {std::move(q), std::move(pi), std::move(elbos)};
}

void BM_VBxCblasAgainstPlainLoops(benchmark::State& state) {
  const OfflineDiarizerConfig config;
  const auto blobs = testing::offline::speakerBlobs(4, kSixtyMinutes, 61);
  const std::size_t T = blobs.rho.size(), D = 128, K = 4;
  std::vector<double> features(T * D), gamma(T * K, 0.0);
  for (std::size_t t = 0; t < T; ++t) {
    std::copy(blobs.rho[t].begin(), blobs.rho[t].end(), features.begin() + static_cast<std::ptrdiff_t>(t * D));
    // One-hot start from the true labels: label 2 in frame 3 sets gamma[3 * 4 + 2]. Labels must
    // stay below K, or the write would land in the next frame's row.
    gamma[t * K + static_cast<std::size_t>(blobs.labels[t])] = 1;
  }
  const std::vector<double> phi(D, 1.0);
  // A fixed number of iterations on both sides, so the loop lengths agree.
  const int64_t iterations = config.vbx.maxIterations;
  double blasSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // An epsilon of -1 can never exceed an absolute difference, so the convergence test in
    // plainVBx never fires and it runs the full count.
    const auto blas = VBxClustering::runVBx(features, T, D, phi, gamma, K, iterations, -1.0,
                                            config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
    blasSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    // q is taken by value, so gamma stays intact for the next pass; its copy is part of the plain
    // time.
    const auto plain = plainVBx(features, T, D, phi, gamma, K, iterations, -1.0, config.clustering.warmStartFa,
                                config.clustering.warmStartFb, 7.0);
    plainSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(blas.gamma.data());
    benchmark::DoNotOptimize(plain.gamma.data());
  }
  state.counters["cblasSeconds"] = blasSeconds;
  state.counters["plainSeconds"] = plainSeconds;
  state.counters["speedup"] = plainSeconds / blasSeconds;
  std::printf("VBx, %zu frames, %lld iterations: CBLAS %.4f s, plain loops %.4f s; speed-up %.2f (goal >= 1.5)\n", T,
              static_cast<long long>(iterations), blasSeconds, plainSeconds, plainSeconds / blasSeconds);
}
// Each of the three passes overwrites both times, so the counters and the printed line show the
// last pass, not a mean.
BENCHMARK(BM_VBxCblasAgainstPlainLoops)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
