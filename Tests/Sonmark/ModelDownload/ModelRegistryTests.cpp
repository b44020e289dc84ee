#include <gtest/gtest.h>

#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using testing::ScopedEnv;
using testing::ScopedLogCapture;

class ModelRegistryTest : public ::testing::Test {
 protected:
  ModelRegistryTest() { ModelRegistry::resetBaseURL(); }
  ~ModelRegistryTest() override { ModelRegistry::resetBaseURL(); }

  ScopedEnv registry_{"REGISTRY_URL", std::nullopt};
  ScopedEnv modelRegistry_{"MODEL_REGISTRY_URL", std::nullopt};
  ScopedEnv https_{"https_proxy", std::nullopt};
  ScopedEnv http_{"http_proxy", std::nullopt};
};

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
  EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
  ScopedEnv model("MODEL_REGISTRY_URL", "http://model.example");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://model.example");
  ScopedEnv registry("REGISTRY_URL", "http://registry.example");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://registry.example");
  ModelRegistry::setBaseURL("http://custom.example");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://custom.example");
}

TEST_F(ModelRegistryTest, EmptyVariableCountsAsSet) {
  ScopedEnv registry("REGISTRY_URL", "");
  ScopedEnv model("MODEL_REGISTRY_URL", "http://model.example");
  EXPECT_EQ(ModelRegistry::baseURL(), "");
}

TEST_F(ModelRegistryTest, UrlBuilders) {
  ModelRegistry::setBaseURL("http://hub.test:8080");
  EXPECT_EQ(ModelRegistry::apiModels("Kestrane/vad", "tree/main").absoluteString(),
            "http://hub.test:8080/api/models/Kestrane/vad/tree/main");
  EXPECT_EQ(ModelRegistry::apiModels("Kestrane/eou", "tree/main/160ms").absoluteString(),
            "http://hub.test:8080/api/models/Kestrane/eou/tree/main/160ms");
  EXPECT_EQ(ModelRegistry::apiDatasets("org/data", "tree/main").absoluteString(),
            "http://hub.test:8080/api/datasets/org/data/tree/main");
  EXPECT_EQ(
      ModelRegistry::resolveModel("Kestrane/kokoro-82m-coreml", "voices/af_heart.json")
          .absoluteString(),
      "http://hub.test:8080/Kestrane/kokoro-82m-coreml/resolve/main/voices/af_heart.json");
  EXPECT_EQ(ModelRegistry::resolveDataset("org/data", "a/b.wav").absoluteString(),
            "http://hub.test:8080/datasets/org/data/resolve/main/a/b.wav");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("org/data"),
            "http://hub.test:8080/datasets/org/data/resolve/main");
}

TEST_F(ModelRegistryTest, NothingIsNormalisedButInvalidCharactersAreEncoded) {
  ModelRegistry::setBaseURL("http://hub.test/");
  EXPECT_EQ(ModelRegistry::resolveModel("o/r", "f.json").absoluteString(),
            "http://hub.test//o/r/resolve/main/f.json");
  EXPECT_EQ(ModelRegistry::apiModels("o/r", "tree/main/DIHARD III").absoluteString(),
            "http://hub.test//api/models/o/r/tree/main/DIHARD%20III");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("d/s"), "http://hub.test//datasets/d/s/resolve/main");
}

TEST_F(ModelRegistryTest, UnparsableAddressFailsWithTheJoinedText) {
  ModelRegistry::setBaseURL("not a url");
  try {
    ModelRegistry::resolveModel("o/r", "f");
    FAIL() << "expected invalidURL";
  } catch (const ModelRegistry::Error& error) {
    EXPECT_EQ(error.kind(), ModelRegistry::Error::Case::invalidURL);
    EXPECT_EQ(error.text(), "not a url/o/r/resolve/main/f");
    EXPECT_STREQ(error.what(), "Invalid URL construction: not a url/o/r/resolve/main/f");
  }
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("d"), "not a url/datasets/d/resolve/main");
}

TEST_F(ModelRegistryTest, NoProxyVariables) {
  EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
}

TEST_F(ModelRegistryTest, ProxySettingsFromTheEnvironment) {
  ScopedLogCapture log;
  {
    ScopedEnv http("http_proxy", "http://proxy.local:8080");
    const auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->https);
    EXPECT_EQ(settings->http, (ProxySettings::Endpoint{"proxy.local", 8080}));
    EXPECT_TRUE(log.sink().contains("Configured HTTP proxy: proxy.local:8080"));
  }
  {
    // The scheme of the proxy URL plays no part.
    ScopedEnv https("https_proxy", "http://secure.local:3128");
    ScopedEnv http("http_proxy", "http://plain.local:8080");
    const auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (ProxySettings::Endpoint{"secure.local", 3128}));
    EXPECT_EQ(settings->http, (ProxySettings::Endpoint{"plain.local", 8080}));
  }
  {
    ScopedEnv upper("HTTPS_PROXY", "http://upper.local:1");
    EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
  }
}

TEST_F(ModelRegistryTest, ProxyWithoutPortIsRejectedWithWarning) {
  ScopedLogCapture log;
  ScopedEnv https("https_proxy", "http://proxy.local");
  EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
  EXPECT_TRUE(log.sink().contains("Invalid HTTPS proxy URL: http://proxy.local"));
}

TEST_F(ModelRegistryTest, InvalidProxyWarningMasksCredentials) {
  ScopedLogCapture log;
  testing::StderrCapture stderrCapture;
  {
    ScopedEnv http("http_proxy", "http://alice:s3cret@proxy.local");
    EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
  }
  const std::string console = stderrCapture.finish();
  EXPECT_TRUE(log.sink().contains("Invalid HTTP proxy URL: http://***@proxy.local"));
  for (const auto& message : log.sink().messages()) {
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("alice"), std::string::npos) << message;
  }
  EXPECT_EQ(console.find("s3cret"), std::string::npos) << console;
}

TEST(ProxyMaskingTest, UserInformationIsMasked) {
  const struct {
    const char* input;
    const char* masked;
  } cases[] = {
      {"http://user:pass@host:1/path", "http://***@host:1/path"},
      {"http://user@host", "http://***@host"},
      {"user:pa/ss@host:3128", "***@host:3128"},
      {"http://u:p@ss@host", "http://***@host"},
      {"http://host:3128", "http://host:3128"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelRegistry::maskingUserInfo(c.input), c.masked) << c.input;
  }
}

}  // namespace
}  // namespace sonmark
