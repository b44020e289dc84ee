#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <optional>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

// What the English and the multilingual grapheme-to-phoneme models share.
namespace sonmark::g2p {

// Whether the environment holds "CI", whatever its value; read on every call.
bool runningInCI();

// The encoder and decoder bundles of `folder`, loaded for the CPU only. An absent bundle throws
// `missing(file name, path)`; a load error is thrown as it comes.
std::pair<std::shared_ptr<MLModel>, std::shared_ptr<MLModel>> loadModels(
    const std::filesystem::path& folder, std::string_view encoderFile, std::string_view decoderFile,
    const std::function<void(std::string_view file, const std::filesystem::path& path)>& missing);

// An int32 array of shape [1, values.size()].
std::shared_ptr<MLMultiArray> int32Row(const std::vector<std::int32_t>& values);

// The id with the greatest score at [0, n − 1, 0 … V − 1] of the logits, the lowest id winning a
// tie and V = 0 giving 0. Nothing when that row is not there (rank below 3, fewer than n
// positions) or V does not fit an int32 id.
std::optional<std::int32_t> greatestLogit(const MLMultiArray& logits, std::int64_t n);

}  // namespace sonmark::g2p
