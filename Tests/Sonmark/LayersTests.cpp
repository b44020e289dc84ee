/*
 * Runs layerViolations on the real source tree, then on small trees planted in a temporary
 * directory with a copy of the real layer table. The fixture plants a tree that breaks no rule;
 * one test adds a single offending file at a time and compares the whole report, the others add
 * permitted files and expect an empty report. Since the planted trees use the real Layers.txt, a
 * change to that table can change which planted includes are refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/LayerCheck.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using testing::layerViolations;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// checker reads it. An existing file is overwritten.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Joining lets one string comparison cover the number, order and text of the violations, and a
// failure prints them all. No violations give an empty string; otherwise each one ends in a
// newline.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(LayersTest, TheTreeKeepsToTheTable) {
  const auto violations = layerViolations(fs::path(SONMARK_SOURCE_DIR) / "Sources");
  EXPECT_TRUE(violations.empty()) << joined(violations);
}

// A small tree with the real table: each planted file breaks one rule.
class PlantedTreeTest : public ::testing::Test {
 protected:
  // The files planted here obey the table, so whatever a test adds is the sole cause of a report.
  // The comma expression in the second argument creates the library folder before copy_file runs,
  // which would otherwise have no folder to copy into.
  void SetUp() override {
    fs::copy_file(fs::path(SONMARK_SOURCE_DIR) / "Sources/Sonmark/Layers.txt",
                  (fs::create_directories(library()), library() / "Layers.txt"));
    writeFile(library() / "Platform/Error.h", "#pragma once\n#include <stdexcept>\n");
    writeFile(library() / "Foundation/AppLogger.h", "#include \"Sonmark/Platform/Error.h\"\n");
    // Covers a header of the file's own folder, includes of lower layers and a standard header. Of
    // the Sonmark headers named here only AppLogger.h is planted, as the include text alone
    // counts.
    writeFile(library() / "ASR/Parakeet/AsrManager.cpp",
              "#include \"Sonmark/ASR/Parakeet/AsrManager.h\"\n#include \"Sonmark/ASR/ASRTypes.h\"\n"
              "#include \"Sonmark/Foundation/AppLogger.h\"\n#include <vector>\n");
    // libtorch and oneDNN pass here because the file is a .cpp owned by Platform/ModelRuntime.
    writeFile(library() / "Platform/ModelRuntime/MLModel.cpp",
              "#include <torch/script.h>\n#include <oneapi/dnnl/dnnl.hpp>\n#include \"Sonmark/Platform/Error.h\"\n");
    // Lies outside Sonmark, so it has no layer of its own and may include any listed folder.
    writeFile(sources() / "SpeechWorker/main.cpp", "#include \"Sonmark/ASR/Parakeet/AsrManager.h\"\n");
  }

  fs::path sources() const { return dir_.path() / "Sources"; }
  fs::path library() const { return sources() / "Sonmark"; }

  // Each test gets its own fixture object and with it its own directory, so planted files do not
  // carry over.
  testing::TemporaryDirectory dir_;
};

TEST_F(PlantedTreeTest, ReportsEachEdgeTheTableDoesNotAllow) {
  // file is relative to the library, text is the file's whole content, and violation is the one
  // expected line without its newline.
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    std::string violation;
  };
  // Each text holds one include, so a case gives one violation at most. Nested rooms are owners of
  // their own: Platform/ModelRuntime/Kernels may not include its parent Platform/ModelRuntime. The
  // spaces in "  #  include" check that the parser accepts them. Whisper's include of
  // Platform/Error.h is not looked at, because an unlisted folder is reported once and its
  // includes are skipped. No path may match one from SetUp, since the loop overwrites the file and
  // then deletes it.
  const Case cases[] = {
      {"upward include", "Platform/MLModel.h", "#include \"Sonmark/Foundation/AppLogger.h\"\n",
       "Sonmark/Platform/MLModel.h includes Sonmark/Foundation/AppLogger.h: Platform may not include Foundation"},
      {"a family into another family", "ASR/Cohere/CohereManager.cpp",
       "#include \"Sonmark/ASR/Parakeet/AsrManager.h\"\n",
       "Sonmark/ASR/Cohere/CohereManager.cpp includes Sonmark/ASR/Parakeet/AsrManager.h: ASR/Cohere may "
       "not include ASR/Parakeet"},
      {"an area root into its family", "ASR/ASRTypes.h", "  #  include \"Sonmark/ASR/Parakeet/TdtDecoderState.h\"\n",
       "Sonmark/ASR/ASRTypes.h includes Sonmark/ASR/Parakeet/TdtDecoderState.h: ASR may not include ASR/Parakeet"},
      {"a catalogue into a diarizer family", "ModelDownload/ModelNames.cpp",
       "#include \"Sonmark/Diarizer/Sortformer/SortformerConfig.h\"\n",
       "Sonmark/ModelDownload/ModelNames.cpp includes Sonmark/Diarizer/Sortformer/SortformerConfig.h: "
       "ModelDownload may not include Diarizer/Sortformer"},
      {"a folder missing from the table", "Whisper/Decoder.cpp", "#include \"Sonmark/Platform/Error.h\"\n",
       "Sonmark/Whisper/Decoder.cpp: folder Whisper is not in Layers.txt"},
      {"an include of an unknown folder", "Foundation/Audio.cpp", "#include \"Sonmark/Audio/Buffer.h\"\n",
       "Sonmark/Foundation/Audio.cpp includes Sonmark/Audio/Buffer.h: folder Audio is not in Layers.txt"},
      {"a relative include", "Foundation/Mel.cpp", "#include \"../ASR/ASRTypes.h\"\n",
       "Sonmark/Foundation/Mel.cpp includes ../ASR/ASRTypes.h: library headers are named from Sonmark/"},
      {"libtorch in a header", "Platform/ModelRuntime/MLMultiArray.h", "#include <ATen/Tensor.h>\n",
       "Sonmark/Platform/ModelRuntime/MLMultiArray.h includes ATen/Tensor.h: only Platform/ModelRuntime sources "
       "include libtorch"},
      {"libtorch above Platform", "Foundation/Mel.cpp", "#include <c10/util/Half.h>\n",
       "Sonmark/Foundation/Mel.cpp includes c10/util/Half.h: only Platform/ModelRuntime sources include libtorch"},
      {"libtorch at Platform's root", "Platform/Json.cpp", "#include <torch/script.h>\n",
       "Sonmark/Platform/Json.cpp includes torch/script.h: only Platform/ModelRuntime sources include libtorch"},
      {"libtorch in the CoreML reader", "Platform/CoreML/WeightFile.cpp", "#include <ATen/ATen.h>\n",
       "Sonmark/Platform/CoreML/WeightFile.cpp includes ATen/ATen.h: only Platform/ModelRuntime sources include "
       "libtorch"},
      {"oneDNN in the CoreML reader", "Platform/CoreML/MILProgram.cpp", "#include <oneapi/dnnl/dnnl.hpp>\n",
       "Sonmark/Platform/CoreML/MILProgram.cpp includes oneapi/dnnl/dnnl.hpp: only Platform/ModelRuntime sources "
       "include oneDNN"},
      {"oneDNN in a header", "Platform/ModelRuntime/Kernels/OneDnnLinear.h", "#include <dnnl.hpp>\n",
       "Sonmark/Platform/ModelRuntime/Kernels/OneDnnLinear.h includes dnnl.hpp: only Platform/ModelRuntime sources include "
       "oneDNN"},
      {"oneDNN above Platform", "Diarizer/Offline/Clustering.cpp", "#include <dnnl_types.h>\n",
       "Sonmark/Diarizer/Offline/Clustering.cpp includes dnnl_types.h: only Platform/ModelRuntime sources include "
       "oneDNN"},
      {"the tokenizers into the CoreML reader", "Platform/Tokenizers/PretrainedTokenizer.cpp",
       "#include \"Sonmark/Platform/CoreML/MILProgram.h\"\n",
       "Sonmark/Platform/Tokenizers/PretrainedTokenizer.cpp includes Sonmark/Platform/CoreML/MILProgram.h: "
       "Platform/Tokenizers may not include Platform/CoreML"},
      {"the CoreML reader into the tokenizers", "Platform/CoreML/ModelDescription.cpp",
       "#include \"Sonmark/Platform/Tokenizers/Utf8.h\"\n",
       "Sonmark/Platform/CoreML/ModelDescription.cpp includes Sonmark/Platform/Tokenizers/Utf8.h: Platform/CoreML "
       "may not include Platform/Tokenizers"},
      {"the CoreML reader into the model runtime", "Platform/CoreML/MILProgram.h",
       "#include \"Sonmark/Platform/ModelRuntime/MLMultiArray.h\"\n",
       "Sonmark/Platform/CoreML/MILProgram.h includes Sonmark/Platform/ModelRuntime/MLMultiArray.h: Platform/CoreML "
       "may not include Platform/ModelRuntime"},
      {"audio into the network", "Platform/Audio/AudioFile.cpp", "#include \"Sonmark/Platform/Network/URL.h\"\n",
       "Sonmark/Platform/Audio/AudioFile.cpp includes Sonmark/Platform/Network/URL.h: Platform/Audio may not "
       "include Platform/Network"},
      {"Platform's root into a concern", "Platform/Concurrency.h",
       "#include \"Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h\"\n",
       "Sonmark/Platform/Concurrency.h includes Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h: Platform may not "
       "include Platform/ModelRuntime/Threads"},
      {"the kernels into the model API", "Platform/ModelRuntime/Kernels/SingleRowProducts.cpp",
       "#include \"Sonmark/Platform/ModelRuntime/MLModel.h\"\n",
       "Sonmark/Platform/ModelRuntime/Kernels/SingleRowProducts.cpp includes Sonmark/Platform/ModelRuntime/MLModel.h: "
       "Platform/ModelRuntime/Kernels may not include Platform/ModelRuntime"},
      {"the executor into the model API", "Platform/ModelRuntime/MLProgram/MLProgramLowering.cpp",
       "#include \"Sonmark/Platform/ModelRuntime/MLModelBundle.h\"\n",
       "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.cpp includes Sonmark/Platform/ModelRuntime/"
       "MLModelBundle.h: Platform/ModelRuntime/MLProgram may not include Platform/ModelRuntime"},
      {"the executor into the kernels", "Platform/ModelRuntime/MLProgram/MLProgramStates.cpp",
       "#include \"Sonmark/Platform/ModelRuntime/Kernels/OneDnnLinear.h\"\n",
       "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramStates.cpp includes Sonmark/Platform/ModelRuntime/Kernels/"
       "OneDnnLinear.h: Platform/ModelRuntime/MLProgram may not include Platform/ModelRuntime/Kernels"},
      {"the threads into the kernels", "Platform/ModelRuntime/Threads/WorkPool.cpp",
       "#include \"Sonmark/Platform/ModelRuntime/Kernels/SingleRowKernels.h\"\n",
       "Sonmark/Platform/ModelRuntime/Threads/WorkPool.cpp includes Sonmark/Platform/ModelRuntime/Kernels/"
       "SingleRowKernels.h: Platform/ModelRuntime/Threads may not include Platform/ModelRuntime/Kernels"},
      {"the memory room into the threads", "Platform/ModelRuntime/Memory/WeightPages.cpp",
       "#include \"Sonmark/Platform/ModelRuntime/Threads/WorkPool.h\"\n",
       "Sonmark/Platform/ModelRuntime/Memory/WeightPages.cpp includes Sonmark/Platform/ModelRuntime/Threads/"
       "WorkPool.h: Platform/ModelRuntime/Memory may not include Platform/ModelRuntime/Threads"},
      {"the model runtime into Foundation", "Platform/ModelRuntime/MLFeatures.cpp",
       "#include \"Sonmark/Foundation/AppLogger.h\"\n",
       "Sonmark/Platform/ModelRuntime/MLFeatures.cpp includes Sonmark/Foundation/AppLogger.h: Platform/ModelRuntime "
       "may not include Foundation"},
  };
  // ASSERT stops the test if the base tree already has violations, which would otherwise show up
  // in every case below.
  ASSERT_EQ(joined(layerViolations(sources())), "") << "the planted tree starts clean";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = library() / c.file;
    writeFile(file, c.text);
    // Equality also fails on extra lines, so the planted file must be reported exactly once.
    EXPECT_EQ(joined(layerViolations(sources())), c.violation + "\n");
    // The next case needs a clean tree. Folders created for the file stay, but the checker lists
    // regular files only.
    fs::remove(file);
  }
}

TEST_F(PlantedTreeTest, SubfoldersBelongToTheirFolderAndProgramsSitAbove) {
  // An unlisted subfolder is checked as its nearest listed parent. Streaming counts as
  // ASR/Parakeet, so both includes stay within one owner and no layers are compared.
  writeFile(library() / "ASR/Parakeet/Streaming/Window.cpp",
            "#include \"Sonmark/ASR/Parakeet/AsrManager.h\"\n#include \"Sonmark/ASR/Parakeet/Streaming/Window.h\"\n");
  // Includes across one layer are refused, so a clean report means that the owners of these three
  // headers all lie below TTS/Kokoro.
  writeFile(library() / "TTS/Kokoro/Synth.cpp",
            "#include \"Sonmark/TTS/TextFrontEnd/Lexicon.h\"\n#include \"Sonmark/TTS/Errors.h\"\n"
            "#include \"Sonmark/ASR/ASRTypes.h\"\n");
  // Local.h is quoted without Sonmark/, which would be a violation in the library but is let
  // through in a program.
  writeFile(sources() / "VoiceHelper/main.cpp", "#include \"Sonmark/TTS/Kokoro/Synth.h\"\n#include \"Local.h\"\n");
  EXPECT_EQ(joined(layerViolations(sources())), "");
}

TEST_F(PlantedTreeTest, PlatformFoldersIncludeTheRootAndTheModelRuntimeTheCoreMLReader) {
  writeFile(library() / "Platform/CoreML/MILProgram.cpp",
            "#include \"Sonmark/Platform/CoreML/MILProgram.h\"\n#include \"Sonmark/Platform/Error.h\"\n");
  // This direction is allowed, while the planted cases refuse the CoreML reader an include of
  // Platform/ModelRuntime. The two angle includes show that one runtime source may use both
  // libraries.
  writeFile(library() / "Platform/ModelRuntime/CoreMLProgram.cpp",
            "#include \"Sonmark/Platform/CoreML/MILProgram.h\"\n#include \"Sonmark/Platform/ModelRuntime/MLModel.h\"\n"
            "#include <ATen/ATen.h>\n#include <dnnl.hpp>\n");
  // The room is its own owner, but its name starts with Platform/ModelRuntime/, so its .cpp files
  // may include libtorch as well.
  writeFile(library() / "Platform/ModelRuntime/MLProgram/MLProgramLowering.cpp",
            "#include \"Sonmark/Platform/CoreML/MILProgram.h\"\n#include \"Sonmark/Platform/ModelRuntime/Torch/TorchErrors.h\"\n"
            "#include <torch/script.h>\n");
  writeFile(library() / "Platform/ModelRuntime/Kernels/OneDnnLinear.cpp",
            "#include \"Sonmark/Platform/ModelRuntime/Threads/WorkPool.h\"\n#include <oneapi/dnnl/dnnl.hpp>\n");
  // The parent may include its rooms though they may not include it, so the rooms have to sit on
  // lower layers than Platform/ModelRuntime itself.
  writeFile(library() / "Platform/ModelRuntime/MLModelBundle.cpp",
            "#include \"Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h\"\n"
            "#include \"Sonmark/Platform/ModelRuntime/Kernels/SingleRowProducts.h\"\n"
            "#include \"Sonmark/Platform/ModelRuntime/Memory/WeightPages.h\"\n");
  writeFile(library() / "Platform/Tokenizers/PretrainedTokenizer.cpp",
            "#include \"Sonmark/Platform/Tokenizers/Utf8.h\"\n#include \"Sonmark/Platform/Error.h\"\n");
  // Foundation lies above these Platform folders and may combine them, even Audio and Network,
  // although Platform/Audio itself may not include Platform/Network.
  writeFile(library() / "Foundation/AudioConverter.cpp",
            "#include \"Sonmark/Platform/Audio/AudioFile.h\"\n#include \"Sonmark/Platform/ModelRuntime/MLModel.h\"\n"
            "#include \"Sonmark/Platform/Network/URL.h\"\n");
  // One run covers the files planted above together with those from SetUp.
  EXPECT_EQ(joined(layerViolations(sources())), "");
}

}  // namespace
}  // namespace sonmark
