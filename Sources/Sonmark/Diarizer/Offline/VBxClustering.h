#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonmark/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonmark/Diarizer/Offline/PLDATransform.h"
#include "Sonmark/Diarizer/Offline/SpeakerCountConstraints.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Signpost.h"

namespace sonmark {

// The result of VBx refinement over T frames and K speakers.
struct VBxOutput {
  // [frame][speaker] responsibilities; each row sums to 1.
  std::vector<std::vector<double>> gamma;
  // Speaker weights, summing to 1.
  std::vector<double> pi;
  // One list with the speaker of each frame.
  std::vector<std::vector<int64_t>> hardClusters;
  // Empty from VBx; the k-means centroids when the count was adjusted.
  std::vector<std::vector<double>> centroids;
  int64_t numClusters = 0;
  // The lower bound after each iteration run.
  std::vector<double> elbos;
  bool wasAdjusted = false;
  // VBx's K when the count was adjusted.
  std::optional<int64_t> originalClusterCount;
};

// Variational Bayes refinement of a warm-start clustering on PLDA features, without transitions
// between frames; speaker-count constraints it violates are met by re-clustering with k-means.
// Never throws: failures are logged and give a usable output.
class VBxClustering {
 public:
  VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform);

  // VBx over the feature rows (each as long as the first), warm-started from one label per row;
  // labels beyond the rows are ignored.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int64_t>& initialClusters) const;
  // refine(), then k-means on `trainingEmbeddings` into the nearest allowed count when the
  // result lies outside the constraints.
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<int64_t>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints) const;

  struct Iterations {
    std::vector<double> gamma;  // flat T × K
    std::vector<double> pi;
    std::vector<double> elbos;
  };
  // The iterations on flat row-major arrays: features T × D, phi D, initial gamma T × K. Throws
  // ASRError::processingFailed when a size does not fit 32 bits.
  static Iterations runVBx(const std::vector<double>& features, std::size_t frameCount, std::size_t dimension,
                           const std::vector<double>& phi, std::vector<double> initialGamma, std::size_t speakerCount,
                           int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

 private:
  OfflineDiarizerConfig config_;
  PLDATransform pldaTransform_;
  AppLogger logger_{"OfflineVBx"};
  Signposter signposter_;
};

}  // namespace sonmark
