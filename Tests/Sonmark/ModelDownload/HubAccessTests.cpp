/*
 * Runs the DownloadUtils request, retry and transfer functions against a FakeHub and compares what
 * they return or throw with what the server recorded. HubAccessTest serves one small file for the
 * token, redirect and retry tests; TransferTest serves a 5000-byte one for progress, size bounds,
 * cancellation and time-outs. A test first sets how the hub behaves, then makes the call, then
 * looks at request counts, logged warnings or leftover temporary files. The error texts and the
 * replacing of a file across file systems are tested without a hub.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "HubTestSupport.h"
#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {
namespace {

using DownloadUtils::HuggingFaceDownloadError;
using testing::FakeHub;
using testing::ScopedEnv;

class HubAccessTest : public testing::HubTest {
 protected:
  // The HubTest part is built first, so REGISTRY_URL already names this hub when fileURL()
  // resolves the model address.
  HubAccessTest() { hub.addFile("org/repo", "file.bin", "payload"); }
  URL fileURL() const { return ModelRegistry::resolveModel("org/repo", "file.bin"); }
  // Reads the last recorded request, so call it straight after the fetch in question. Both a
  // missing header and an empty request list give nullopt; the expectation tells them apart, and
  // the test goes on without calling back() on an empty vector.
  std::optional<std::string> sentAuthorization() {
    const auto requests = hub.requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? std::nullopt : requests.back().authorization;
  }
};

// No header is expected because HubTest unsets the token variables. Both places must agree on 1800
// seconds, which is 30 minutes.
TEST_F(HubAccessTest, HubRequestSettings) {
  const URLRequest request = DownloadUtils::hubRequest(fileURL());
  EXPECT_EQ(request.timeoutInterval, 1800.0);
  EXPECT_EQ(DownloadUtils::DownloadConfig::defaultConfig().timeout, 1800.0);
  EXPECT_TRUE(request.headers.empty());
}

TEST_F(HubAccessTest, NoTokenSendsNoAuthorization) {
  EXPECT_EQ(DownloadUtils::huggingFaceToken(), std::nullopt);
  auto [body, response] = DownloadUtils::fetchWithAuth(fileURL());
  EXPECT_EQ(body, "payload");
  EXPECT_EQ(sentAuthorization(), std::nullopt);
}

// The order is HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN. Each block
// sets its variables in a scope of its own, so that none of them is left to win in the next block.
TEST_F(HubAccessTest, TokenPrecedence) {
  {
    ScopedEnv first("HF_TOKEN", "first");
    ScopedEnv third("HUGGINGFACEHUB_API_TOKEN", "third");
    DownloadUtils::fetchWithAuth(fileURL());
    EXPECT_EQ(sentAuthorization(), "Bearer first");
  }
  {
    ScopedEnv third("HUGGINGFACEHUB_API_TOKEN", "third");
    DownloadUtils::fetchWithAuth(fileURL());
    EXPECT_EQ(sentAuthorization(), "Bearer third");
  }
  {
    ScopedEnv second("HUGGING_FACE_HUB_TOKEN", "second");
    ScopedEnv third("HUGGINGFACEHUB_API_TOKEN", "third");
    DownloadUtils::fetchWithAuth(fileURL());
    EXPECT_EQ(sentAuthorization(), "Bearer second");
  }
}

TEST_F(HubAccessTest, EmptyTokenStillSendsBearer) {
  ScopedEnv empty("HF_TOKEN", "");
  ScopedEnv third("HUGGINGFACEHUB_API_TOKEN", "third");
  EXPECT_EQ(DownloadUtils::huggingFaceToken(), "");
  EXPECT_EQ(DownloadUtils::hubRequest(fileURL()).value("Authorization"), "Bearer ");
  DownloadUtils::fetchWithAuth(fileURL());
  // The server drops the trailing blank, as HTTP allows; the header itself arrives.
  const auto sent = sentAuthorization();
  // Stops the test here when no header arrived, since the next line dereferences the optional.
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent == "Bearer " || *sent == "Bearer") << *sent;
}

// The two servers hold different contents under the same name, so the body shows which one
// answered. Each keeps its own request list: the hub must have seen the token, the mirror must
// not.
TEST_F(HubAccessTest, RedirectIsFollowedWithoutTheToken) {
  FakeHub mirror;
  mirror.addFile("org/repo", "file.bin", "from the mirror");
  hub.setRedirectFiles(mirror.baseURL());
  ScopedEnv token("HF_TOKEN", "secret-token");
  auto [body, response] = DownloadUtils::fetchWithAuth(fileURL());
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(body, "from the mirror");
  EXPECT_EQ(sentAuthorization(), "Bearer secret-token");
  const auto mirrored = mirror.requests();
  // An assertion and not an expectation, because the next line indexes the first element.
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_EQ(mirrored[0].authorization, std::nullopt);
}

// fetchWithAuth() hands a 404 to its caller with status and body intact and does not throw.
// Turning a bad status into an error happens a level higher, in fetchHuggingFaceFile(), as the
// retry tests show.
TEST_F(HubAccessTest, FetchWithAuthReturnsErrorStatusesAsTheyCame) {
  hub.failRequests(404, "", 1, "missing");
  auto [body, response] = DownloadUtils::fetchWithAuth(fileURL());
  EXPECT_TRUE(response.isHTTP);
  EXPECT_EQ(response.statusCode, 404);
  EXPECT_EQ(body, "missing");
}

TEST(HuggingFaceDownloadErrorTest, DescriptionTexts) {
  EXPECT_STREQ(HuggingFaceDownloadError::rateLimited(429, "slow down").what(),
               "Hugging Face rate limit encountered: slow down");
  // The nested error's own description follows the path. Its apostrophe is the typographic U+2019,
  // so a plain ' in the text would fail the comparison.
  EXPECT_STREQ(
      HuggingFaceDownloadError::downloadFailed("a/b.bin", DownloadUtils::httpStatusError(404))
          .what(),
      "Failed to download a/b.bin: The operation couldn\u2019t be completed. (HTTP error 404.)");
  EXPECT_STREQ(HuggingFaceDownloadError::modelNotFound("Encoder.mlmodelc").what(),
               "Model file not found: Encoder.mlmodelc");
  EXPECT_STREQ(HuggingFaceDownloadError::htmlErrorResponse("160ms", "<html>").what(),
               "HuggingFace returned HTML instead of JSON for 160ms (rate limit or server "
               "issue): <html>");
  EXPECT_STREQ(HuggingFaceDownloadError::invalidResponse().what(),
               "Received an invalid response from Hugging Face.");
  // When the underlying error brings a message, that message ends the description, while its
  // domain and code stay readable through underlying().
  const auto failed =
      HuggingFaceDownloadError::downloadFailed("x", PlatformError{"HTTP", 500, "boom"});
  EXPECT_EQ(failed.errorDescription(), "Failed to download x: boom");
  EXPECT_EQ(failed.underlying()->domain, "HTTP");
  EXPECT_EQ(failed.underlying()->code, 500);
}

// With a single attempt there is no next one to wait for: the 5 second back-off is not used and no
// "Retrying" warning is logged. A 404 surfaces as invalidResponse, not as rateLimited.
TEST_F(HubAccessTest, FetchWithRetriesSingleAttempt) {
  hub.failRequests(404);
  try {
    DownloadUtils::fetchHuggingFaceFile(fileURL(), "file.bin", 1, 5.0);
    FAIL() << "expected invalidResponse";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::invalidResponse);
    EXPECT_STREQ(error.what(), "Received an invalid response from Hugging Face.");
  }
  EXPECT_EQ(hub.fileRequestCount(), 1u);
  EXPECT_TRUE(warningLines().empty());
}

// Three attempts have two waits between them, 0.1 s and then 0.2 s. The last failure is thrown at
// once, without a wait or a warning of its own, so three requests leave two warning lines.
TEST_F(HubAccessTest, FetchWithRetriesDoublesTheBackOff) {
  hub.failRequests(503);
  const auto start = std::chrono::steady_clock::now();
  try {
    DownloadUtils::fetchHuggingFaceFile(fileURL(), "file.bin", 3, 0.1);
    FAIL() << "expected rateLimited";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::rateLimited);
    EXPECT_EQ(error.statusCode(), 503);
    EXPECT_EQ(error.message(), "HTTP 503");
    EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: HTTP 503");
  }
  // 0.1 s + 0.2 s = 300 ms is a lower bound only; a slow machine may take longer without failing
  // the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(hub.fileRequestCount(), 3u);
  EXPECT_EQ(warningLines(),
            (std::vector<std::string>{
                "Download attempt 1 for file.bin failed: Hugging Face rate limit encountered: "
                "HTTP 503. Retrying in 0.1s.",
                "Download attempt 2 for file.bin failed: Hugging Face rate limit encountered: "
                "HTTP 503. Retrying in 0.2s."}));
}

// The first two requests fail and the third succeeds, so the fourth allowed attempt is not made.
// The zero back-off keeps the test quick.
TEST_F(HubAccessTest, FetchWithRetriesReturnsTheFirstSuccess) {
  hub.failRequests(500, "", 2);
  EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(fileURL(), "file.bin", 4, 0.0), "payload");
  EXPECT_EQ(hub.fileRequestCount(), 3u);
  const auto warnings = warningLines();
  ASSERT_EQ(warnings.size(), 2u);
  // The error text ends with a full stop and the warning adds another before "Retrying", hence the
  // two in a row.
  EXPECT_EQ(warnings[0],
            "Download attempt 1 for file.bin failed: Received an invalid response from Hugging "
            "Face.. Retrying in 0.0s.");
}

// Relies on nothing listening on port 1 of the local machine. No HTTP status exists here, so the
// URLError itself comes out after the second attempt; the one warning belongs to the first.
TEST_F(HubAccessTest, TransportFailuresAreRetriedToo) {
  const URL closed = *URL::parse("http://127.0.0.1:1/org/repo/resolve/main/file.bin");
  EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(closed, "closed", 2, 0.0), URLError);
  EXPECT_EQ(warningLines().size(), 1u);
}

// The stop arrives about 100 ms in, while the call sits in its 30 second wait. Ending within 5
// seconds shows that the wait itself was interrupted, and the single request shows that no further
// attempt followed.
TEST_F(HubAccessTest, CancellationEndsTheWaitBetweenAttempts) {
  hub.failRequests(503);
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(fileURL(), "file.bin", 5, 30.0, stop.get_token()),
               CancellationError);
  // Must be reached on every path, since destroying a thread that is still joinable ends the
  // process. EXPECT_THROW records a failure and carries on, so it does not skip this line.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(hub.fileRequestCount(), 1u);
}

class TransferTest : public testing::HubTest {
 protected:
  // The repeating alphabet makes a lost, doubled or swapped piece visible: byte 1000 is 'a' + 1000
  // % 26 = 'm', so a piece of 1000 bytes does not start with the same letter as the one before it.
  TransferTest() {
    std::string data(5000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    payload = data;
    hub.addFile("org/repo", "big.bin", payload);
  }
  URLRequest request() const {
    return DownloadUtils::hubRequest(ModelRegistry::resolveModel("org/repo", "big.bin"));
  }
  std::string payload;
};

// The body comes in pieces of 1000 bytes, so several reports are due. Each carries the total so
// far and not the size of its piece, which is why the first number must grow strictly and end at
// 5000.
TEST_F(TransferTest, ByteProgressCarriesRunningTotals) {
  hub.setSlowTransfer(1000, std::chrono::milliseconds(30));
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  auto [file, response] = DownloadUtils::downloadWithProgress(
      request(), [&](std::int64_t written, std::int64_t expected) {
        reports.emplace_back(written, expected);
      },
      {});
  EXPECT_EQ(readFile(file), payload);
  // The caller owns the temporary file that downloadWithProgress() returns and has to remove it.
  std::filesystem::remove(file);
  ASSERT_GE(reports.size(), 2u);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].first, reports[i - 1].first);
  }
  EXPECT_EQ(reports.back().first, 5000);
  EXPECT_EQ(reports.back().second, 5000);
}

// A chunked answer declares no length, and -1 stands for that in the reports as well as in the
// response.
TEST_F(TransferTest, ChunkedAnswerHasNoExpectedLength) {
  hub.setChunked(true);
  std::vector<std::int64_t> expected;
  auto [file, response] = DownloadUtils::downloadWithProgress(
      request(), [&](std::int64_t, std::int64_t total) { expected.push_back(total); }, {});
  EXPECT_EQ(readFile(file), payload);
  std::filesystem::remove(file);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.back(), -1);
  EXPECT_EQ(response.expectedContentLength, -1);
}

TEST_F(TransferTest, TemporaryCopiesAreUniquelyNamed) {
  auto [first, r1] = DownloadUtils::downloadWithProgress(request(), {}, {});
  auto [second, r2] = DownloadUtils::downloadWithProgress(request(), {}, {});
  // rfind(prefix, 0) == 0 means "starts with". temporaryDownloads() counts by this same prefix, so
  // the checks for leftovers depend on it.
  EXPECT_EQ(first.filename().string().rfind("SonmarkDownload-", 0), 0u);
  EXPECT_EQ(first.parent_path(), std::filesystem::path(std::getenv("TMPDIR")));
  EXPECT_NE(first, second);
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

// The last argument pairs a destination with the largest size allowed. 5000 bytes pass a bound of
// 5000, and a named destination leaves no temporary copy behind.
TEST_F(TransferTest, ADownloadGoesToTheNamedFileWithinItsBound) {
  const auto file = environment.root() / "named.bin";
  auto [received, response] = DownloadUtils::sharedSession().download(request(), {}, {}, {file, 5000});
  EXPECT_EQ(received, file);
  EXPECT_EQ(readFile(file), payload);
  EXPECT_EQ(temporaryDownloads(), 0u);
  std::filesystem::remove(file);

  // One byte more than the bound, with a declared length or without: refused, and no file stays.
  for (const bool chunked : {false, true}) {
    hub.setChunked(chunked);
    EXPECT_THROW(DownloadUtils::sharedSession().download(request(), {}, {}, {file, 4999}), URLResponseTooLargeError);
    EXPECT_FALSE(std::filesystem::exists(file));
    // An empty path asks for a temporary file instead, which must also be gone after the refusal.
    EXPECT_THROW(DownloadUtils::sharedSession().download(request(), {}, {}, {{}, 4999}), URLResponseTooLargeError);
    EXPECT_EQ(temporaryDownloads(), 0u);
  }
}

TEST_F(TransferTest, CancelledBeforeStartMakesNoRequestAndNoReport) {
  std::stop_source stop;
  stop.request_stop();
  int reports = 0;
  EXPECT_THROW(DownloadUtils::downloadWithProgress(
                   request(), [&](std::int64_t, std::int64_t) { ++reports; }, stop.get_token()),
               CancellationError);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(hub.fileRequestCount(), 0u);
  EXPECT_EQ(temporaryDownloads(), 0u);
}

// The whole body would take about 5000 / 100 * 50 ms = 2.5 s, so finishing in under 2 s shows that
// the transfer was cut short. The stop comes from the first report, which makes sure that bytes
// were already arriving.
TEST_F(TransferTest, CancelledInFlightLeavesNoTemporaryFile) {
  hub.setSlowTransfer(100, std::chrono::milliseconds(50));
  std::stop_source stop;
  int reports = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(DownloadUtils::downloadWithProgress(
                   request(),
                   [&](std::int64_t, std::int64_t) {
                     ++reports;
                     stop.request_stop();
                   },
                   stop.get_token()),
               CancellationError);
  EXPECT_GE(reports, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(temporaryDownloads(), 0u);
}

TEST_F(TransferTest, TimeOutCountsSilenceNotTheWholeTransfer) {
  // Bytes keep coming for 1.2 s, longer than the 1 s time-out: the transfer succeeds.
  hub.setSlowTransfer(1250, std::chrono::milliseconds(400));
  // 5000 bytes in pieces of 1250 are four pieces with three pauses of 400 ms between them. No
  // single pause reaches the 1 s limit.
  URLRequest steady = request();
  steady.timeoutInterval = 1;
  auto [body, response] = DownloadUtils::sharedSession().data(steady);
  EXPECT_EQ(body, payload);

  // Three seconds of silence end it after about one.
  hub.setSlowTransfer(0, std::chrono::milliseconds(0));
  hub.setFirstByteDelay(std::chrono::milliseconds(3000));
  const auto start = std::chrono::steady_clock::now();
  try {
    DownloadUtils::sharedSession().data(steady);
    FAIL() << "expected a time-out";
  } catch (const URLError& error) {
    EXPECT_EQ(error.error().code, 28);  // CURLE_OPERATION_TIMEDOUT
  }
  // Below the 3 s delay of the first byte, so the call cannot have ended because the answer came
  // after all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(TransferTest, AnswerThatIsNotHTTPIsInvalid) {
  const auto local = environment.root() / "local.bin";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(local) << "bytes";
  URLRequest fileRequest(*URL::parse("file://" + local.string()));
  try {
    DownloadUtils::downloadWithProgress(fileRequest, {}, {});
    FAIL() << "expected invalidResponse";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::invalidResponse);
  }
  EXPECT_EQ(temporaryDownloads(), 0u);
}

TEST_F(TransferTest, TransportFailureLeavesNoTemporaryFile) {
  URLRequest closed(*URL::parse("http://127.0.0.1:1/nothing"));
  EXPECT_THROW(DownloadUtils::downloadWithProgress(closed, {}, {}), URLError);
  EXPECT_EQ(temporaryDownloads(), 0u);
}

}  // namespace
}  // namespace sonmark

namespace sonmark {
namespace {

// A plain rename cannot cross file systems, so this case needs a real copy. The test checks both
// ends: the destination has the new contents and the source is gone.
TEST(ReplaceItemTest, ReplacesAcrossFileSystems) {
  testing::ScopedTestEnvironment environment;
  const std::filesystem::path shm = "/dev/shm";
  struct stat a {}, b {};
  // Equal device numbers mean that both folders lie on one file system, where the case under test
  // would not arise.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(environment.root().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move from";
  }
  // The process id keeps test runs going on at the same time from sharing one source file.
  const auto source = shm / ("sonmark-replace-" + std::to_string(::getpid()));
  std::ofstream(source) << "new";
  const auto destination = environment.root() / "file";
  std::ofstream(destination) << "old";
  DownloadUtils::replaceItem(source, destination);
  std::ifstream in(destination);
  std::string contents;
  std::getline(in, contents);
  EXPECT_EQ(contents, "new");
  EXPECT_FALSE(std::filesystem::exists(source));
  // A staging file would sit beside the destination, named after it with a leading dot.
  for (const auto& entry : std::filesystem::directory_iterator(environment.root())) {
    EXPECT_NE(entry.path().filename().string().rfind(".file.", 0), 0u) << "staging file left";
  }
}

}  // namespace
}  // namespace sonmark
