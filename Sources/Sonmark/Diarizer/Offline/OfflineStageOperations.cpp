/*
 * Provides the stateless steps between embedding extraction and reconstruction. Embeddings fit for
 * training are selected by index, centroids are formed from the clustering result, each embedding
 * is assigned to its most similar centroid, and the assignments are laid out per chunk and local
 * speaker. The steps are tied together by position: assignments[i] belongs to embedding i, and a
 * cluster number is a centroid row. The export writes the same pairing to a JSON file, which is
 * replaced in one rename.
 */
#include "Sonmark/Diarizer/Offline/OfflineStageOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark::OfflineStages {

namespace fs = std::filesystem;

namespace {

constexpr long kEncodingInvalidValue = 4866;

// Needs b to be at least as long as a; assignEmbeddings compares the sizes before calling it with
// two different vectors.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

std::vector<double> unitLength(const std::vector<double>& vector) {
  const double squared = dot(vector, vector);
  // A zero vector has no direction and comes back unchanged, which avoids dividing by zero and
  // gives it similarity 0 to finite centroids. Otherwise {3, 4} has squared length 25 and becomes
  // {0.6, 0.8}.
  if (!(squared > 0) && !std::isnan(squared)) return vector;
  const double scale = 1 / std::sqrt(squared);
  std::vector<double> unit(vector.size());
  for (std::size_t i = 0; i < vector.size(); ++i) unit[i] = vector[i] * scale;
  return unit;
}

// x += weight · y
void addScaled(std::vector<double>& x, const std::vector<double>& y, double weight) {
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) x[i] += weight * y[i];
}

[[noreturn]] void invalidValue(const std::string& field, double value) {
  throw PlatformException(PlatformError{FileError::domain, kEncodingInvalidValue,
                                        "Unable to encode " + field + " value " + json::decimalText(value) +
                                            " directly in JSON."});
}

// JSON has no NaN or infinity, and the library would write null for them, so the export fails with
// the field's name instead.
void checkFinite(const std::string& field, double value) {
  if (!std::isfinite(value)) invalidValue(field, value);
}

[[noreturn]] void writeFailed(const fs::path& file, int error) {
  throw FileError(error == ENOENT ? FileError::noSuchFile : FileError::fileWriteUnknown, file,
                  "The file \u201C" + file.filename().string() + "\u201D couldn\u2019t be saved: " +
                      std::strerror(error));
}

// Writes the bytes to a new file beside `file`, then renames it over `file`.
void replaceFile(const fs::path& file, const std::string& bytes) {
  // The temporary file shares the target's folder because a rename cannot cross file systems.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string name = file.filename().string();
  // For "data.json" the template is ".data.json.XXXXXX". mkstemp needs the six X at the end and
  // overwrites them in place, so pattern then holds the real name.
  name.insert(0, 1, '.').append(".XXXXXX");
  std::string pattern = (folder / name).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) writeFailed(file, errno);
  // Removes the temporary file on each failure path after its creation, as writeFailed leaves by
  // exception.
  struct Pending {
    std::string path;
    bool done = false;
    ~Pending() {
      if (!done) ::unlink(path.c_str());
    }
  } pending{pattern};
  std::size_t written = 0;
  int error = 0;
  // write may accept fewer bytes than asked, so the loop continues from the count reached and
  // retries when a signal interrupts it.
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  // mkstemp creates the file readable by its owner only; this opens reading to others. The first
  // error is kept, and the descriptor is closed even after a failed write.
  if (::fchmod(fd, 0644) != 0 && error == 0) error = errno;
  // Closing can still report a write error, so it comes before the rename, while the old file is
  // in place.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) writeFailed(file, error);
  if (::rename(pattern.c_str(), file.c_str()) != 0) writeFailed(file, errno);
  // The temporary name is gone after the rename, so the cleanup must not unlink it.
  pending.done = true;
}

}  // namespace

// Returns positions in ascending order, so callers can relate training rows to the full list: with
// a NaN in the second of three embeddings the result is {0, 2}. If none is finite, all positions
// are returned, so a non-empty input gives a non-empty result.
std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const auto& values = timedEmbeddings[i].embedding256;
    if (std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); })) {
      indices.push_back(i);
    }
  }
  if (indices.empty()) {
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) indices.push_back(i);
  }
  return indices;
}

// Tries three sources in turn: centroids already adjusted by VBx, means weighted by gamma, then
// plain means of the initial clusters. The mapping leads from a cluster id to its centroid row.
// Rows of gamma must follow the order of the training embeddings.
Centroids computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
                           const std::vector<int64_t>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
    Centroids result{vbxOutput.centroids, {}};
    for (std::size_t i = 0; i < result.centroids.size(); ++i) {
      result.mapping[static_cast<int64_t>(i)] = static_cast<int64_t>(i);
    }
    return result;
  }
  const auto& pi = vbxOutput.pi;
  const bool kept = std::any_of(pi.begin(), pi.end(), [](double weight) { return weight > 1e-7; });
  if (!vbxOutput.gamma.empty() && !pi.empty() && kept) {
    const std::size_t dimension = trainingEmbeddings.front().size();
    const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
    Centroids result;
    for (std::size_t k = 0; k < pi.size(); ++k) {
      // Uses the same limit as the check above, so at least one centroid results. Skipped
      // components close up: pi {0.6, 0, 0.4} gives the mapping 0 -> 0 and 2 -> 1.
      if (!(pi[k] > 1e-7)) continue;
      result.mapping[static_cast<int64_t>(k)] = static_cast<int64_t>(result.centroids.size());
      std::vector<double> sum(dimension, 0.0);
      double total = 0;
      for (std::size_t i = 0; i < rows; ++i) {
        const auto& gamma = vbxOutput.gamma[i];
        const double weight = k < gamma.size() ? gamma[k] : 0.0;
        if (!(weight > 0)) continue;
        addScaled(sum, trainingEmbeddings[i], weight);
        total += weight;
      }
      // A component without positive weights keeps a zero centroid, so the rows stay in step with
      // the mapping. Otherwise this is the weighted mean: values 1 and 3 with weights 0.75 and
      // 0.25 give 1.5.
      if (total != 0) {
        for (auto& value : sum) value /= total;
      }
      result.centroids.push_back(std::move(sum));
    }
    return result;
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                       const std::vector<int64_t>& clusters) {
  if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
  // The ordered map makes centroid rows follow ascending cluster ids: clusters {5, 2, 5} give the
  // mapping 2 -> 0 and 5 -> 1. An entry exists only once an embedding has reached it, so its count
  // is at least 1 when dividing.
  std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    auto& [sum, count] = sums[clusters[i]];
    if (sum.empty()) sum.assign(embeddings[i].size(), 0.0);
    addScaled(sum, embeddings[i], 1.0);
    ++count;
  }
  Centroids result;
  for (auto& [id, entry] : sums) {
    result.mapping[id] = static_cast<int64_t>(result.centroids.size());
    for (auto& value : entry.first) value /= static_cast<double>(entry.second);
    result.centroids.push_back(std::move(entry.first));
  }
  return result;
}

// Yields a single centroid, the mean of all embeddings, which puts them all into cluster 0 when
// assigned.
std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings) {
  if (embeddings.empty()) return {};
  std::vector<double> mean(embeddings.front().size(), 0.0);
  for (const auto& embedding : embeddings) addScaled(mean, embedding, 1.0);
  const double scale = 1.0 / static_cast<double>(embeddings.size());
  for (auto& value : mean) value *= scale;
  return {std::move(mean)};
}

std::vector<int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                      const std::vector<std::vector<double>>& centroids) {
  if (embeddingFeatures.empty()) return {};
  std::vector<int64_t> assignments(embeddingFeatures.size(), 0);
  // Without centroids everything stays in cluster 0.
  if (centroids.empty()) return assignments;
  std::vector<std::vector<double>> unitCentroids;
  unitCentroids.reserve(centroids.size());
  // With both sides at unit length the dot product is the cosine similarity, so magnitude has no
  // influence: {3, 4} scores 0.6 against {1, 0} and 0.8 against {0, 2}, and goes to cluster 1.
  for (const auto& centroid : centroids) unitCentroids.push_back(unitLength(centroid));
  for (std::size_t i = 0; i < embeddingFeatures.size(); ++i) {
    const auto embedding = unitLength(embeddingFeatures[i]);
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < unitCentroids.size(); ++j) {
      const auto& centroid = unitCentroids[j];
      const double similarity =
          centroid.size() == embedding.size() && !embedding.empty() ? dot(embedding, centroid) : 0.0;
      // A tie goes to the lower cluster, and a NaN similarity never wins, so an embedding with
      // nothing but NaN scores stays in cluster 0.
      if (similarity > best) {
        best = similarity;
        assignments[i] = static_cast<int64_t>(j);
      }
    }
  }
  return assignments;
}

std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                        const std::vector<TimedEmbedding>& timedEmbeddings,
                                                        const std::vector<int64_t>& assignments, int64_t clusterCount) {
  const auto chunks = static_cast<std::size_t>(std::max<int64_t>(0, segmentation.numChunks));
  const auto speakers = static_cast<std::size_t>(std::max<int64_t>(0, segmentation.numSpeakers));
  // -2 marks a local speaker without a cluster; being outside [0, K), it counts as unassigned in
  // reconstruction.
  std::vector<std::vector<int64_t>> table(chunks, std::vector<int64_t>(speakers, -2));
  for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
    const int64_t chunk = timedEmbeddings[i].chunkIndex;
    const int64_t speaker = timedEmbeddings[i].speakerIndex;
    const int64_t assignment = assignments[i];
    if (chunk < 0 || chunk >= static_cast<int64_t>(chunks)) continue;
    auto& row = table[static_cast<std::size_t>(chunk)];
    if (speaker < 0 || speaker >= static_cast<int64_t>(row.size())) continue;
    if (assignment < 0 || assignment >= clusterCount) continue;
    // If two embeddings share a chunk and speaker, the later one decides.
    row[static_cast<std::size_t>(speaker)] = assignment;
  }
  return table;
}

// Builds and checks the whole document before touching the disk, so a non-finite value throws and
// leaves an existing file as it was.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto& embedding = embeddings[i];
    checkFinite("startTime", embedding.startTime);
    checkFinite("endTime", embedding.endTime);
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (float value : embedding.embedding256) {
      checkFinite("embedding256", value);
      values.push_back(json::floatValue(value).get<double>());
    }
    nlohmann::ordered_json rho = nlohmann::ordered_json::array();
    for (double value : embedding.rho128) {
      checkFinite("rho128", value);
      rho.push_back(value);
    }
    nlohmann::ordered_json record;
    record["chunkIndex"] = embedding.chunkIndex;
    record["speakerIndex"] = embedding.speakerIndex;
    record["startFrame"] = embedding.startFrame;
    record["endFrame"] = embedding.endFrame;
    record["startTime"] = embedding.startTime;
    record["endTime"] = embedding.endTime;
    record["embedding256"] = std::move(values);
    record["rho128"] = std::move(rho);
    // An embedding beyond the end of the assignments is exported with cluster -1.
    record["cluster"] = i < assignments.size() ? assignments[i] : -1;
    records.push_back(std::move(record));
  }
  const fs::path file = fs::absolute(fs::path(path));
  replaceFile(file, records.dump());
  logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace sonmark::OfflineStages
