/*
 * Pins the library's error types to one shared base, so that a single catch clause can handle
 * whatever they report. The proof has two halves: a compile-time list of types that must inherit
 * from Error, and a run-time test that throws four of them through the same handler. The second
 * half also fixes the exact text that callers see.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/AsrModelsError.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/StreamingAudioSampleSource.h"
#include "Sonmark/Foundation/SubwordTokenizer.h"
#include "Sonmark/ModelDownload/AssetDownloader.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"
#include "Sonmark/Platform/Network/URLSession.h"
#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {
namespace {

template <class... Types>
constexpr bool allDeriveFromError = (std::is_base_of_v<Error, Types> && ...);

// is_base_of also accepts a private or ambiguous base, which a catch clause would not match. The
// throwing test below covers that for four of these types.
static_assert(allDeriveFromError<ASRError, AsrModelsError, ANEMemoryUtils::ANEMemoryException, AudioConverterError,
                                 StreamingAudioError, SentencePieceProto::Error, AssetDownloader::Error,
                                 DownloadUtils::HuggingFaceDownloadError, ModelRegistry::Error, CancellationError, ModelFileError,
                                 PlatformException, MLModelError, URLError, FileError>);

TEST(ErrorTypesTest, OneCatchTakesAnyLibraryErrorWithItsText) {
  const auto caught = [](auto&& body) -> std::string {
    try {
      body();
    } catch (const Error& error) {
      return error.what();
    }
    // Reached only when body returns normally. An exception outside the Error hierarchy leaves the
    // lambda and fails the test.
    return "not caught";
  };
  EXPECT_EQ(caught([] { throw ASRError::notInitialized(); }), "AsrManager not initialized. Call initialize() first.");
  EXPECT_EQ(caught([] { throw AsrModelsError::loadingFailed("x"); }), "Failed to load ASR models: x");
  EXPECT_EQ(caught([] { throw StreamingAudioError::processingFailed("y"); }), "Processing failed: y");
  EXPECT_EQ(caught([] { throw CancellationError(); }), "CancellationError");
}

}  // namespace
}  // namespace sonmark
