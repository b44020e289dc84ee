/*
 * Finds, loads and runs an encoder stored as numbered model pieces. pieceURLs settles which
 * bundles form the chain, load opens them in that order and checks that their inputs and outputs
 * fit together, and prediction feeds the hidden_out of one piece to the next as hidden_in.
 * mel_length goes to every piece, and a mutex held for the whole chain keeps two predictions from
 * interleaving.
 */
#include "Sonmark/ASR/Parakeet/ParakeetSplitEncoder.h"

#include <algorithm>

#include "Sonmark/ASR/AsrModelsError.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxPieces = 16;
constexpr const char* kPieceError = "Split encoder requires contiguous Encoder-1\u2026N pieces (2\u201316)";

bool pathExists(const fs::path& path) {
  // With an error code, a lookup that fails counts as an absent path instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// Sorted so that the list does not depend on the order in which the model reports its inputs.
std::vector<std::string> sortedInputNames(const MLModel& model) {
  auto names = model.description().inputNames();
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<int64_t> encoderShape(const MLModel& model) {
  const auto* output = model.description().output("encoder");
  if (output == nullptr || !output->multiArrayConstraint) return {};
  return output->multiArrayConstraint->shape;
}

}  // namespace

std::optional<std::vector<fs::path>> ParakeetSplitEncoder::pieceURLs(const fs::path& folder) {
  // A complete single encoder wins over pieces. The test is for the file inside the bundle, so an
  // Encoder.mlmodelc folder without it does not hide the pieces.
  if (pathExists(folder / "Encoder.mlmodelc" / "coremldata.bin")) return std::nullopt;
  // One candidate past the limit, so that 17 pieces are refused rather than ignored.
  std::vector<int> found;
  for (int i = 1; i <= kMaxPieces + 1; ++i) {
    if (pathExists(folder / ("Encoder-" + std::to_string(i) + ".mlmodelc"))) found.push_back(i);
  }
  if (found.empty()) return std::nullopt;
  const int count = static_cast<int>(found.size());
  if (count == 1 || count > kMaxPieces) throw AsrModelsError::loadingFailed(kPieceError);
  // found is in ascending order, so a gap shows as a value that differs from its position: pieces
  // 1 and 3 give a count of 2, and the second entry is 3 instead of 2.
  for (int i = 0; i < count; ++i) {
    if (found[static_cast<std::size_t>(i)] != i + 1) throw AsrModelsError::loadingFailed(kPieceError);
  }
  std::vector<fs::path> urls;
  for (int i = 1; i <= count; ++i) urls.push_back(folder / ("Encoder-" + std::to_string(i) + ".mlmodelc"));
  for (const auto& url : urls) {
    if (!pathExists(url / "coremldata.bin")) throw AsrModelsError::modelNotFound("coremldata.bin", url);
  }
  return urls;
}

std::shared_ptr<ParakeetSplitEncoder> ParakeetSplitEncoder::load(const std::vector<fs::path>& urls,
                                                                 const MLModelConfiguration& configuration,
                                                                 int64_t hiddenSize, std::stop_token token) {
  std::vector<std::shared_ptr<MLModel>> pieces;
  for (const auto& url : urls) {
    // Asked before each load, so a cancelled call stops without opening the next piece.
    checkCancellation(token);
    pieces.push_back(MLModel::load(url, configuration));
  }
  checkCancellation(token);

  const auto contractError = [] { return AsrModelsError::loadingFailed("Split encoder does not match the selected Parakeet contract"); };
  if (pieces.empty()) throw contractError();
  const auto& first = pieces.front()->description();
  const auto& last = pieces.back()->description();
  if (!first.input("mel") || !first.input("mel_length")) throw contractError();
  if (!last.output("encoder_length") || !last.output("encoder")) throw contractError();
  const auto& encoder = *last.output("encoder");
  // The output must have three axes with the hidden size on axis 1.
  if (!encoder.multiArrayConstraint || encoder.multiArrayConstraint->shape.size() != 3 ||
      encoder.multiArrayConstraint->shape[1] != hiddenSize) {
    throw contractError();
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& description = pieces[i]->description();
    // Both ends of each joint are checked: with two pieces, the first needs hidden_out and the
    // second hidden_in, while the first needs no hidden_in and the last no hidden_out.
    if (i > 0 && !description.input("hidden_in")) {
      throw AsrModelsError::loadingFailed("Split encoder piece is missing hidden_in");
    }
    if (i + 1 < pieces.size() && !description.output("hidden_out")) {
      throw AsrModelsError::loadingFailed("Split encoder piece is missing hidden_out");
    }
  }
  // make_shared cannot reach the protected constructor, hence the plain new.
  return std::shared_ptr<ParakeetSplitEncoder>(new ParakeetSplitEncoder(std::move(pieces)));
}

// The later initialisers read pieces_, not the parameter, which has been moved from by then. This
// relies on pieces_ being declared first in the class.
ParakeetSplitEncoder::ParakeetSplitEncoder(std::vector<std::shared_ptr<MLModel>> pieces)
    : pieces_(std::move(pieces)),
      inputFeatureNames_(pieces_.empty() ? std::vector<std::string>{} : sortedInputNames(*pieces_.front())),
      outputShape_(pieces_.empty() ? std::vector<int64_t>{} : encoderShape(*pieces_.back())) {}

std::shared_ptr<MLFeatureProvider> ParakeetSplitEncoder::prediction(const MLFeatureProvider& input,
                                                                    const MLPredictionOptions& options,
                                                                    std::stop_token token) {
  std::lock_guard lock(predictionMutex_);
  // Asked again once the lock is held, since the wait for another prediction may have been long.
  checkCancellation(token);
  const auto melLength = input.featureValue("mel_length");
  if (!melLength) throw AsrModelsError::loadingFailed("Split encoder input is missing mel_length");

  const MLPredictionOptions plain;
  std::shared_ptr<MLFeatureProvider> output;
  std::shared_ptr<MLFeatureProvider> chained;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    checkCancellation(token);
    const bool isLast = i + 1 == pieces_.size();
    // The first piece reads the caller's input and later ones the chained provider, which is
    // declared outside the loop so that it outlives the iteration that made it.
    const MLFeatureProvider& current = chained ? *chained : input;
    output = pieces_[i]->prediction(current, isLast ? options : plain);
    if (!isLast) {
      auto hidden = output->featureValue("hidden_out");
      if (!hidden) throw AsrModelsError::loadingFailed("Split encoder output is missing hidden_out");
      chained = std::make_shared<MLDictionaryFeatureProvider>(
          std::map<std::string, MLFeatureValue>{{"hidden_in", *hidden}, {"mel_length", *melLength}});
    }
  }
  checkCancellation(token);
  // Copied while the mutex is still held, so a following prediction cannot overwrite the buffers
  // first.
  return AsrModels::snapshotFeatureProvider(*output);
}

}  // namespace sonmark
