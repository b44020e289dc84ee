#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "HubTestSupport.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using DownloadUtils::DownloadPhase;
using DownloadUtils::DownloadProgress;
using DownloadUtils::HuggingFaceDownloadError;
using testing::ProgressRecorder;

constexpr const char* ctcRepo = "Kestrane/parakeet-ctc-110m-coreml";
constexpr const char* eouRepo = "Kestrane/parakeet-realtime-eou-120m-coreml";

class RepositoryDownloadTest : public testing::HubTest {
 protected:
  fs::path cacheRoot() const { return environment.root() / "models"; }
  fs::path ctcFolder() const { return cacheRoot() / "parakeet-ctc-110m-coreml"; }

  // Two required bundles, files selected by suffix, and files that must stay on the hub.
  void addCtcRepository() {
    hub.addFile(ctcRepo, "AudioEncoder.mlmodelc/coremldata.bin", "enc-marker");
    hub.addFile(ctcRepo, "AudioEncoder.mlmodelc/model.mil", std::string(300, 'e'));
    hub.addFile(ctcRepo, "AudioEncoder.mlmodelc/weights/weight.bin", std::string(500, 'w'));
    hub.addFile(ctcRepo, "MelSpectrogram.mlmodelc/coremldata.bin", "mel-marker");
    hub.addFile(ctcRepo, "MelSpectrogram.mlmodelc/model.mil", std::string(80, 'm'));
    hub.addFile(ctcRepo, "Unwanted.mlmodelc/model.mil", "never");
    hub.addFile(ctcRepo, "config.json", "{}");
    hub.addFile(ctcRepo, "empty.json", "");
    hub.addFile(ctcRepo, "notes.md", "never");
    hub.addFile(ctcRepo, "readme.txt", "text");
    hub.addFile(ctcRepo, "tokenizer.model", "never");
    hub.addFile(ctcRepo, "vocab.json", R"({"0":"a"})");
  }

  const std::vector<std::string> ctcSelected = {
      "AudioEncoder.mlmodelc/coremldata.bin", "AudioEncoder.mlmodelc/model.mil",
      "AudioEncoder.mlmodelc/weights/weight.bin", "MelSpectrogram.mlmodelc/coremldata.bin",
      "MelSpectrogram.mlmodelc/model.mil", "config.json", "empty.json", "readme.txt",
      "vocab.json"};

  std::vector<std::string> filesUnder(const fs::path& folder) const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  template <class F>
  HuggingFaceDownloadError expectDownloadError(F&& run) {
    try {
      run();
    } catch (const HuggingFaceDownloadError& error) {
      return error;
    }
    ADD_FAILURE() << "expected HuggingFaceDownloadError";
    return HuggingFaceDownloadError::invalidResponse();
  }
};

TEST_F(RepositoryDownloadTest, WithoutSubPathExactlyTheSelectedFilesArrive) {
  addCtcRepository();
  DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot());
  EXPECT_EQ(filesUnder(ctcFolder()), ctcSelected);
  EXPECT_EQ(readFile(ctcFolder() / "AudioEncoder.mlmodelc/weights/weight.bin"),
            std::string(500, 'w'));
  EXPECT_EQ(fs::file_size(ctcFolder() / "empty.json"), 0u);
  // The zero-length file costs no request; the unwanted bundle is never listed.
  EXPECT_EQ(hub.fileRequestCount(), ctcSelected.size() - 1);
  EXPECT_EQ(hub.requestCount("empty.json"), 0u);
  EXPECT_EQ(hub.requestCount("Unwanted"), 0u);
  EXPECT_EQ(hub.listingRequestCount(), 4u);  // root, two bundles, one weights folder
  EXPECT_EQ(infoLines(),
            (std::vector<std::string>{"Downloading parakeet-ctc-110m-coreml from HuggingFace...",
                                      "Found 9 files to download", "Downloaded 9/9 files",
                                      "Downloaded all required models for parakeet-ctc-110m-coreml"}));
  EXPECT_EQ(temporaryDownloads(), 0u);
}

TEST_F(RepositoryDownloadTest, ProgressFollowsBytes) {
  addCtcRepository();
  hub.setSlowTransfer(100, std::chrono::milliseconds(5));
  ProgressRecorder recorder;
  DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot(), std::nullopt, recorder.handler());
  const auto reports = recorder.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));

  // Sizes in listing order; empty.json (index 6) gets no report at all.
  const std::vector<std::int64_t> sizes = {10, 300, 500, 10, 80, 2, 0, 4, 9};
  const double total = 915;
  const int n = 9;
  std::int64_t done = 0;
  for (int i = 0; i < n; ++i) {
    done += sizes[i];
    if (sizes[i] == 0) continue;
    const DownloadProgress expected{done * 0.5 / total, DownloadPhase::downloading(i + 1, n)};
    EXPECT_NE(std::find(reports.begin(), reports.end(), expected), reports.end())
        << "missing report after file " << i;
  }
  EXPECT_EQ(reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(9, 9)}));

  // In flight: running totals of the file in the current file's phase, never above 0.5,
  // never going back.
  bool sawInFlight = false;
  for (std::size_t r = 1; r < reports.size(); ++r) {
    EXPECT_LE(reports[r].fractionCompleted, 0.5);
    EXPECT_GE(reports[r].fractionCompleted, reports[r - 1].fractionCompleted);
    const auto& phase = reports[r].phase;
    ASSERT_EQ(phase.kind, DownloadPhase::Kind::downloading);
    const double fraction = reports[r].fractionCompleted;
    if (phase.completedFiles == 2 && fraction > 310 * 0.5 / total + 1e-12 &&
        fraction < 810 * 0.5 / total - 1e-12) {
      sawInFlight = true;  // inside weight.bin (index 2): between 310 and 810 bytes done
    }
  }
  EXPECT_TRUE(sawInFlight);
}

TEST_F(RepositoryDownloadTest, WithoutSizesProgressCountsFiles) {
  addCtcRepository();
  hub.setOmitSizes(true);
  ProgressRecorder recorder;
  DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot(), std::nullopt, recorder.handler());
  // Unknown sizes are fetched (the empty file too) and reported by count, never in flight.
  std::vector<DownloadProgress> expected{{0.0, DownloadPhase::listing()}};
  for (int k = 1; k <= 9; ++k) expected.push_back({k * 0.5 / 9, DownloadPhase::downloading(k, 9)});
  EXPECT_EQ(recorder.reports(), expected);
  EXPECT_EQ(hub.fileRequestCount(), 9u);
  EXPECT_EQ(filesUnder(ctcFolder()), ctcSelected);
}

TEST_F(RepositoryDownloadTest, PresentFilesAreSkipped) {
  addCtcRepository();
  fs::create_directories(ctcFolder() / "AudioEncoder.mlmodelc");
  std::ofstream(ctcFolder() / "AudioEncoder.mlmodelc/model.mil") << "stale but kept";
  fs::create_directories(ctcFolder() / "vocab.json");  // a folder in the way counts as present
  DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot());
  EXPECT_EQ(readFile(ctcFolder() / "AudioEncoder.mlmodelc/model.mil"), "stale but kept");
  EXPECT_EQ(hub.requestCount("model.mil"), 1u);  // only the Mel one
  EXPECT_EQ(hub.requestCount("vocab.json"), 0u);

  hub.clearRequests();
  log.sink().clear();
  DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot());
  EXPECT_GE(hub.listingRequestCount(), 1u);
  EXPECT_EQ(hub.fileRequestCount(), 0u);
  EXPECT_TRUE(log.sink().contains("Found 9 files to download"));
  EXPECT_FALSE(log.sink().contains("Downloaded 9/9 files"));
}

TEST_F(RepositoryDownloadTest, TenthFilesAndTheLastAreLogged) {
  for (int i = 0; i < 12; ++i) {
    hub.addFile("Kestrane/silero-vad-coreml",
                "silero-vad-unified-256ms-v6.0.0.mlmodelc/part" + std::to_string(10 + i) + ".bin",
                "x");
  }
  DownloadUtils::downloadRepo(Repo::vad, cacheRoot());
  const auto lines = infoLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloaded 10/12 files"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloaded 12/12 files"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloaded 11/12 files"), 0);
}

TEST_F(RepositoryDownloadTest, WithSubPathOnlyThatFolderArrivesWithoutItsPrefix) {
  for (const std::string variant : {"160ms", "320ms"}) {
    hub.addFile(eouRepo, variant + "/streaming_encoder.mlmodelc/coremldata.bin", "s");
    hub.addFile(eouRepo, variant + "/streaming_encoder.mlmodelc/weights/weight.bin", "ww");
    hub.addFile(eouRepo, variant + "/decoder.mlmodelc/coremldata.bin", "d");
    hub.addFile(eouRepo, variant + "/joint_decision.mlmodelc/coremldata.bin", "j");
    hub.addFile(eouRepo, variant + "/vocab.json", "[]");
  }
  hub.addFile(eouRepo, "160ms/extra.bin", "b");
  hub.addFile(eouRepo, "160ms/tokenizer.model", "t");
  hub.addFile(eouRepo, "160ms/notes.md", "never");
  hub.addFile(eouRepo, "README.md", "never");
  hub.addFile(eouRepo, "config.json", "never");

  DownloadUtils::downloadRepo(Repo::parakeetEou160, cacheRoot());
  const fs::path folder = cacheRoot() / "parakeet-eou-streaming/160ms";
  EXPECT_EQ(filesUnder(folder),
            (std::vector<std::string>{"decoder.mlmodelc/coremldata.bin", "extra.bin",
                                      "joint_decision.mlmodelc/coremldata.bin",
                                      "streaming_encoder.mlmodelc/coremldata.bin",
                                      "streaming_encoder.mlmodelc/weights/weight.bin",
                                      "tokenizer.model", "vocab.json"}));
  EXPECT_FALSE(fs::exists(cacheRoot() / "parakeet-eou-streaming/320ms"));
  EXPECT_EQ(hub.requestCount("320ms"), 0u);
  EXPECT_EQ(hub.requestCount("/api/models/" + std::string(eouRepo) + "/tree/main/160ms"), 5u);
  EXPECT_EQ(hub.requestCount("/tree/main/320ms"), 0u);
  for (const auto& request : hub.requests()) {
    EXPECT_NE(request.path, "/api/models/" + std::string(eouRepo) + "/tree/main");
  }
}

TEST_F(RepositoryDownloadTest, PathsWithSpacesAreEncoded) {
  const std::string repo = "Kestrane/ls-eend-coreml";
  hub.addFile(repo, "DIHARD III/ls_eend_dih3_step.mlmodelc/coremldata.bin", "m");
  hub.addFile(repo, "DIHARD III/ls_eend_dih3_step.json", "{}");
  DownloadUtils::downloadRepo(Repo::lseend, cacheRoot(), "DIHARD III/ls_eend_dih3_step");
  EXPECT_TRUE(fs::exists(cacheRoot() / "ls-eend/DIHARD III/ls_eend_dih3_step.json"));
  bool encoded = false;
  for (const auto& request : hub.requests()) {
    if (request.target.find("DIHARD%20III/ls_eend_dih3_step.json") != std::string::npos) encoded = true;
  }
  EXPECT_TRUE(encoded);
}

TEST_F(RepositoryDownloadTest, HostileListingEntriesAreNeverWritten) {
  addCtcRepository();
  const nlohmann::json hostile = nlohmann::json::array({
      {{"path", "../../escaped.json"}, {"type", "file"}, {"size", 5}},
      {{"path", "/tmp/absolute.json"}, {"type", "file"}, {"size", 5}},
      {{"path", "MelSpectrogram.mlmodelc/../../../escaped2.json"}, {"type", "file"}, {"size", 5}},
      {{"path", ".."}, {"type", "directory"}, {"size", 0}},
      {{"path", "MelSpectrogram.mlmodelc/.."}, {"type", "directory"}, {"size", 0}},
  });
  hub.addListingEntries(ctcRepo, "", hostile);
  hub.addListingEntries(ctcRepo, "MelSpectrogram.mlmodelc", hostile);
  DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot());
  EXPECT_EQ(filesUnder(ctcFolder()), ctcSelected);
  EXPECT_FALSE(fs::exists("/tmp/absolute.json"));
  EXPECT_FALSE(fs::exists(cacheRoot() / "escaped.json"));
  EXPECT_FALSE(fs::exists(environment.root() / "escaped.json"));
  EXPECT_FALSE(fs::exists(environment.root() / "escaped2.json"));
  for (const auto& request : hub.requests()) {
    EXPECT_EQ(request.target.find("escaped"), std::string::npos) << request.target;
    EXPECT_EQ(request.target.find("absolute"), std::string::npos) << request.target;
    EXPECT_EQ(request.target.find(".."), std::string::npos) << request.target;
  }
  EXPECT_TRUE(log.sink().contains("Found 9 files to download"));
}

TEST_F(RepositoryDownloadTest, HostileEntriesInSubPathAndSubdirectoryDownloads) {
  hub.addFile(eouRepo, "160ms/vocab.json", "[]");
  for (const char* bundle : {"streaming_encoder", "decoder", "joint_decision"}) {
    hub.addFile(eouRepo, std::string("160ms/") + bundle + ".mlmodelc/coremldata.bin", "x");
  }
  hub.addListingEntries(eouRepo, "160ms",
                        nlohmann::json::array({{{"path", "160ms/../../../up.json"},
                                                {"type", "file"},
                                                {"size", 2}}}));
  DownloadUtils::downloadRepo(Repo::parakeetEou160, cacheRoot());
  EXPECT_FALSE(fs::exists(environment.root() / "up.json"));
  EXPECT_FALSE(fs::exists(cacheRoot() / "up.json"));

  const fs::path target = environment.root() / "subdir";
  DownloadUtils::downloadSubdirectory(Repo::parakeetEou160, "160ms", target);
  EXPECT_TRUE(fs::exists(target / "160ms/vocab.json"));
  EXPECT_FALSE(fs::exists(environment.root() / "up.json"));
  EXPECT_EQ(hub.requestCount("up.json"), 0u);
}

TEST_F(RepositoryDownloadTest, ListingThatNamesItselfDoesNotRecurseForever) {
  addCtcRepository();
  hub.addListingEntries(ctcRepo, "MelSpectrogram.mlmodelc",
                        nlohmann::json::array({{{"path", "MelSpectrogram.mlmodelc"},
                                                {"type", "directory"},
                                                {"size", 0}}}));
  DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot());
  EXPECT_EQ(hub.requestCount("tree/main/MelSpectrogram.mlmodelc"), 1u);
}

// A hub that misbehaves on purpose. Every run must end with a clear error, keep what the target
// folder held, and write nothing anywhere else.
class HostileHubTest : public RepositoryDownloadTest {
 protected:
  void SetUp() override {
    addCtcRepository();
    DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot());
    std::ofstream(ctcFolder() / "mine.txt") << "the user's own file";
    hub.clearRequests();
  }

  // Every file under the test's private root but the hub's own, with its contents.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(environment.root())) {
      const std::string path = entry.path().string();
      if (path.rfind(hub.root().string(), 0) == 0 || !entry.is_regular_file()) continue;
      files[path] = readFile(entry.path());
    }
    return files;
  }

  // Runs `download`, which must fail with downloadFailed naming `phrase`, and leave every file as it was.
  void expectRefused(const std::function<void()>& download, const std::string& phrase) {
    const auto before = snapshot();
    const auto error = expectDownloadError(download);
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::downloadFailed) << error.what();
    EXPECT_NE(std::string(error.what()).find(phrase), std::string::npos) << error.what();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(temporaryDownloads(), 0u);
  }

  void downloadCtc() { DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot()); }
};

TEST_F(HostileHubTest, PathsWithControlCharactersAreRefusedBeforeAnythingIsStored) {
  // "newdir/..\0x.json" passes a ".." test, but the system reads it only up to the NUL: the
  // target folder itself, which replacing "a file" there would have emptied.
  const std::vector<std::string> paths = {std::string("newdir/..\0x.json", 16), std::string("vocab.json\0", 11),
                                          "a\x01" "b.json", "line\nbreak.json", "del\x7F.json",
                                          std::string("AudioEncoder.mlmodelc/..\0", 25)};
  for (const auto& path : paths) {
    for (const std::string type : {"file", "directory"}) {
      const nlohmann::json listing = nlohmann::json::array({{{"path", path}, {"type", type}, {"size", 5}}});
      hub.failRequests(200, "/api/models/", 1, listing.dump());
      expectRefused([&] { downloadCtc(); }, "control character");
      EXPECT_EQ(hub.fileRequestCount(), 0u);
    }
  }
  hub.failRequests(200, "/api/models/", 1, nlohmann::json::array({{{"path", std::string("voices/..\0", 10)}, {"type", "file"}, {"size", 5}}}).dump());
  expectRefused([&] { DownloadUtils::downloadSubdirectory(Repo::parakeetCtc110m, "voices", ctcFolder()); },
                "control character");
}

TEST_F(HostileHubTest, EndlessOrEndlesslyWideFoldersEndAtTheirBounds) {
  hub.setPhantomFolders(1);
  expectRefused([&] { downloadCtc(); }, "nested deeper than 32 levels");
  EXPECT_LE(hub.listingRequestCount(), 40u);
  expectRefused([&] { DownloadUtils::downloadSubdirectory(Repo::parakeetCtc110m, "MelSpectrogram.mlmodelc", ctcFolder()); },
                "nested deeper than 32 levels");

  hub.clearRequests();
  hub.setPhantomFolders(40);
  expectRefused([&] { downloadCtc(); }, "more than 1000 folders to list");
  EXPECT_LE(hub.listingRequestCount(), 1000u);
}

TEST_F(HostileHubTest, AHugeListingIsCutOffAtItsBound) {
  // 1.5 GB of white space before the JSON; the hub makes it as it goes.
  for (const bool declaredLength : {false, true}) {
    hub.setListingPadding(std::size_t{1536} << 20, declaredLength);
    expectRefused([&] { downloadCtc(); }, "the listing of the repository: The response is larger than 67108864 bytes");
  }
}

TEST_F(HostileHubTest, AShortBodyIsNeverStoredAsComplete) {
  const fs::path weights = ctcFolder() / "AudioEncoder.mlmodelc/weights/weight.bin";
  fs::remove(weights);
  hub.setShortBodies(200);  // of 500 listed bytes, then the connection ends
  expectRefused([&] { downloadCtc(); }, "Received 200 bytes where the listing gives 500");
  EXPECT_FALSE(fs::exists(weights));
  // A later run against an honest hub fetches it whole.
  hub.setShortBodies(std::nullopt);
  downloadCtc();
  EXPECT_EQ(readFile(weights), std::string(500, 'w'));
}

TEST_F(HostileHubTest, NoDestinationLeadsOutOfTheTargetFolder) {
  // A link inside the cache folder that points elsewhere is never written through.
  const fs::path elsewhere = environment.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(ctcFolder() / "MelSpectrogram.mlmodelc");
  fs::create_directory_symlink(elsewhere, ctcFolder() / "MelSpectrogram.mlmodelc");
  expectRefused([&] { downloadCtc(); }, "would be stored outside");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RepositoryDownloadTest, ListingFailures) {
  addCtcRepository();
  auto download = [&] { DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot()); };

  hub.failRequests(429, "/api/models/", 1);
  auto error = expectDownloadError(download);
  EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::rateLimited);
  EXPECT_EQ(error.statusCode(), 429);
  EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: Rate limited while listing files");

  hub.failRequests(404, "/api/models/", 1, R"({"error":"Repository not found"})");
  EXPECT_EQ(expectDownloadError(download).kind(), HuggingFaceDownloadError::Case::invalidResponse);

  const std::string page = "\n  <html>" + std::string(200, 'x') + "</html>";
  hub.failRequests(404, "/api/models/", 1, page, "text/html");
  error = expectDownloadError(download);
  EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::htmlErrorResponse);
  EXPECT_EQ(error.path(), "");
  EXPECT_EQ(error.snippet(), "<html>" + std::string(94, 'x'));

  hub.failRequests(200, "/api/models/", 1, R"([{"note": "<!DOCTYPE HTML> inside"}])");
  EXPECT_EQ(expectDownloadError(download).kind(), HuggingFaceDownloadError::Case::htmlErrorResponse);

  hub.setListingNotArray(true);
  EXPECT_EQ(expectDownloadError(download).kind(), HuggingFaceDownloadError::Case::invalidResponse);
  hub.setListingNotArray(false);

  hub.failRequests(200, "/api/models/", 1, R"([{"path":"a","type":"file"}, 3])");
  EXPECT_EQ(expectDownloadError(download).kind(), HuggingFaceDownloadError::Case::invalidResponse);

  hub.failRequests(200, "/api/models/", 1, "not json");
  EXPECT_THROW(download(), nlohmann::json::parse_error);

  hub.setHTMLListings(true);
  error = expectDownloadError(download);
  EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::htmlErrorResponse);
  EXPECT_EQ(error.snippet().rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(hub.fileRequestCount(), 0u);
}

TEST_F(RepositoryDownloadTest, TransferFailuresLeaveNoTemporaryFiles) {
  addCtcRepository();
  auto download = [&] { DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot()); };

  hub.failRequests(503, "weight.bin", 1);
  auto error = expectDownloadError(download);
  EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::rateLimited);
  EXPECT_EQ(error.statusCode(), 503);
  EXPECT_EQ(error.message(), "Rate limited while downloading AudioEncoder.mlmodelc/weights/weight.bin");
  EXPECT_EQ(temporaryDownloads(), 0u);
  // Files transferred before the failure stay; the failed one never appears.
  EXPECT_TRUE(fs::exists(ctcFolder() / "AudioEncoder.mlmodelc/model.mil"));
  EXPECT_FALSE(fs::exists(ctcFolder() / "AudioEncoder.mlmodelc/weights/weight.bin"));

  hub.failRequests(404, "weight.bin", 1, "Entry not found", "text/plain");
  error = expectDownloadError(download);
  EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::downloadFailed);
  EXPECT_EQ(error.path(), "AudioEncoder.mlmodelc/weights/weight.bin");
  EXPECT_EQ(error.underlying()->domain, "HTTP");
  EXPECT_EQ(error.underlying()->code, 404);
  EXPECT_STREQ(error.what(),
               "Failed to download AudioEncoder.mlmodelc/weights/weight.bin: The operation "
               "couldn\u2019t be completed. (HTTP error 404.)");
  EXPECT_EQ(temporaryDownloads(), 0u);
  EXPECT_FALSE(fs::exists(ctcFolder() / "AudioEncoder.mlmodelc/weights/weight.bin"));

  // The next attempt fetches only what is missing.
  hub.clearRequests();
  download();
  EXPECT_EQ(hub.fileRequestCount(), 6u);
}

TEST_F(RepositoryDownloadTest, MissingRequiredBundleFailsTheCompletionCheck) {
  hub.addFile(ctcRepo, "MelSpectrogram.mlmodelc/coremldata.bin", "m");
  hub.addFile(ctcRepo, "vocab.json", "{}");
  try {
    DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot());
    FAIL() << "expected modelNotFound";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::modelNotFound);
    EXPECT_EQ(error.path(), "AudioEncoder.mlmodelc");
    EXPECT_STREQ(error.what(), "Model file not found: AudioEncoder.mlmodelc");
  }
}

TEST_F(RepositoryDownloadTest, ChunkedAnswersWithoutLength) {
  addCtcRepository();
  hub.setChunked(true);
  ProgressRecorder recorder;
  DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot(), std::nullopt, recorder.handler());
  EXPECT_EQ(readFile(ctcFolder() / "AudioEncoder.mlmodelc/weights/weight.bin"), std::string(500, 'w'));
  EXPECT_EQ(recorder.reports().back(), (DownloadProgress{0.5, DownloadPhase::downloading(9, 9)}));
}

TEST_F(RepositoryDownloadTest, CancellationStopsTheTransferAndCleansUp) {
  addCtcRepository();
  hub.setSlowTransfer(10, std::chrono::milliseconds(40));
  std::stop_source stop;
  ProgressRecorder recorder;
  auto handler = recorder.handler();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(DownloadUtils::downloadRepo(
                   Repo::parakeetCtc110m, cacheRoot(), std::nullopt,
                   [&](const DownloadProgress& progress) {
                     handler(progress);
                     if (progress.phase.kind == DownloadPhase::Kind::downloading) stop.request_stop();
                   },
                   stop.get_token()),
               CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(temporaryDownloads(), 0u);
  EXPECT_FALSE(fs::exists(ctcFolder() / "AudioEncoder.mlmodelc/coremldata.bin"));
}

TEST_F(RepositoryDownloadTest, SubdirectoryDownload) {
  const std::string repo = "Kestrane/pocket-tts-coreml";
  for (int i = 1; i <= 5; ++i) hub.addFile(repo, "voices/v" + std::to_string(i) + ".bin", "voice");
  hub.addFile(repo, "voices/extra/deep.safetensors", "deep");
  hub.addFile(repo, "voices/zero.bin", "");
  hub.addFile(repo, "other/skip.bin", "never");
  const fs::path target = environment.root() / "pocket";
  DownloadUtils::downloadSubdirectory(Repo::pocketTts, "voices", target);
  EXPECT_EQ(filesUnder(target),
            (std::vector<std::string>{"voices/extra/deep.safetensors", "voices/v1.bin",
                                      "voices/v2.bin", "voices/v3.bin", "voices/v4.bin",
                                      "voices/v5.bin", "voices/zero.bin"}));
  EXPECT_EQ(hub.requestCount("other"), 0u);
  EXPECT_EQ(hub.requestCount("zero.bin"), 0u);
  EXPECT_EQ(infoLines(), (std::vector<std::string>{"Found 7 files in voices",
                                                   "Downloaded 5/7 voices files",
                                                   "Downloaded voices from pocket-tts"}));

  hub.failRequests(429, "/api/models/", 1);
  auto error = expectDownloadError(
      [&] { DownloadUtils::downloadSubdirectory(Repo::pocketTts, "voices", target); });
  EXPECT_EQ(error.message(), "Rate limited while listing files in voices");
}

// A hub that does not serve a repository answers its listing 403 with a line of plain text; only
// 429 and 503 are read as statuses, so the parser's error is what comes out, and nothing is fetched.
TEST_F(RepositoryDownloadTest, ListingRefusedWithPlainText) {
  addCtcRepository();
  hub.failRequests(403, "/api/models/", 1, "Container policy allows only some Hugging Face models", "text/plain");
  EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cacheRoot()), nlohmann::json::parse_error);
  EXPECT_EQ(hub.fileRequestCount(), 0u);
}

// A folder named by its hub id, listed as the hub lists it (object ids, large-file entries) and
// served without a redirect: every file arrives whole, each listing and file asked for once.
TEST_F(RepositoryDownloadTest, SubdirectoryOfRepositoryNamedById) {
  const std::string repo = "Kestrane/voices";
  const std::string weights(70000, 'w');
  hub.addFile(repo, "en/en_US/kay/medium/en_US-kay-medium.onnx", weights);
  hub.addFile(repo, "en/en_US/kay/medium/en_US-kay-medium.onnx.json", R"({"audio":{"sample_rate":22050}})");
  hub.addFile(repo, "en/en_US/other/low/skip.onnx", "never");
  const fs::path target = environment.root() / "voices";
  DownloadUtils::downloadSubdirectory(repo, "en/en_US/kay/medium", target);
  EXPECT_EQ(filesUnder(target), (std::vector<std::string>{"en/en_US/kay/medium/en_US-kay-medium.onnx",
                                                          "en/en_US/kay/medium/en_US-kay-medium.onnx.json"}));
  EXPECT_EQ(readFile(target / "en/en_US/kay/medium/en_US-kay-medium.onnx"), weights);
  EXPECT_EQ(hub.listingRequestCount(), 1u);
  EXPECT_EQ(hub.fileRequestCount(), 2u);
  EXPECT_EQ(hub.requestCount("other"), 0u);
}

}  // namespace
}  // namespace sonmark
