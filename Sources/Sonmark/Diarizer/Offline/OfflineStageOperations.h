#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Sonmark/Diarizer/Offline/OfflineSegmentation.h"
#include "Sonmark/Diarizer/Offline/VBxClustering.h"
#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark::OfflineStages {

// Centroids in speaker order, and each cluster id's position among them.
struct Centroids {
  std::vector<std::vector<double>> centroids;
  std::map<int64_t, int64_t> mapping;
};

// The embeddings whose 256 values are all finite; every index when none is.
std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);

// Adjusted k-means centroids when VBx re-clustered; else the responsibility-weighted means of
// the speakers VBx kept (weight above 1e-7); else the means of the initial clusters.
Centroids computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
                           const std::vector<int64_t>& initialClusters);
// The mean of each cluster id, in ascending id order; nothing when the lists differ in length.
Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                       const std::vector<int64_t>& clusters);
// One centroid, the mean of all embeddings (none without embeddings).
std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings);

// The centroid of highest cosine similarity for each embedding; ties and NaN keep the lowest
// index, and without centroids every embedding gets 0.
std::vector<int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                      const std::vector<std::vector<double>>& centroids);

// [chunk][local speaker] -> the centroid assigned to that embedding, -2 where none is.
std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                        const std::vector<TimedEmbedding>& timedEmbeddings,
                                                        const std::vector<int64_t>& assignments, int64_t clusterCount);

// Writes every embedding with its assignment (-1 past the assignments) as one compact JSON
// array, replacing the file. Throws PlatformException for a non-finite value (no file is
// written) and FileError for a failed write.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

}  // namespace sonmark::OfflineStages
