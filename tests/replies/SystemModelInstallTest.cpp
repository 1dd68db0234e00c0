#include <gtest/gtest.h>

#include "replies/AiHandler.h"
#include "replies/ReplyErrors.h"
#include "replies/SystemModelInstall.h"
#include "tests/models/HttpsTestServer.h"
#include "tests/replies/SystemModelFixture.h"

namespace quorvel::replies {
namespace {

using namespace testing;
using core::Json;
namespace models = ostrevo::models;
using models::testing::TestServers;

class SystemModelInstallTest : public SystemModelFixture {
 protected:
  SystemModelInstallTest() {
    settings.setString(SystemModelEnvironment::kTestCaBundle, servers.certs.caFile().string(),
                       SystemModelEnvironment::kTestingGroup);
  }
  // One served file as the only built-in model.
  models::ModelManifest serve(const std::string& name, const std::string& content) {
    servers.primary.serve(name, content);
    models::ModelFile file(name, static_cast<std::int64_t>(content.size()),
                           models::testing::sha256Hex(content), servers.primary.url("/" + name));
    models::ModelManifest manifest("test/" + name.substr(0, name.find('.')),
                                   models::testing::kRevision, {file});
    useModels({catalogEntry("served", manifest, 0)});
    return manifest;
  }
  // The handler's two added actions over this install (the router's sources are
  // not used by them).
  std::shared_ptr<Answer> action(SystemModelInstall& install, const char* name) {
    AiHandler handler({nullptr, nullptr, &settings},
                      AiHandler::Install{[&install] { install.start(); },
                                         [&install] { return install.status(); }});
    auto answer = std::make_shared<Answer>();
    handler({{"type", "ai"}, {"action", name}}, recordingReply(answer));
    return answer;
  }

  TestServers& servers = TestServers::shared();
};

TEST_F(SystemModelInstallTest, InstallsTheRecommendedModelReportingAtMostFiveTimesASecond) {
  const std::string content = models::testing::patternBytes(24 << 20);
  models::ModelManifest manifest = serve("tiny.gguf", content);
  SystemModelInstall install(environment());
  std::vector<std::chrono::steady_clock::time_point> notices;
  bool endReported = false;
  install.onChange = [&] {
    notices.push_back(std::chrono::steady_clock::now());
    endReported = !install.running();
  };

  auto before = action(install, "system");
  const std::int64_t bytes = manifest.totalBytes();
  EXPECT_EQ(before->value, Json({{"model", "served"},
                                 {"name", "served"},
                                 {"bytes", bytes},
                                 {"state", "absent"},
                                 {"progress", 0.0}}));

  auto started = action(install, "installSystem");
  ASSERT_TRUE(started->value);
  EXPECT_EQ(started->value->at("state"), "installing");
  EXPECT_EQ(started->value->at("model"), "served");
  action(install, "installSystem");  // a second start joins the first

  // The end is always reported, if throttled then a little later.
  ASSERT_TRUE(pumpUntil([&] { return endReported; }, std::chrono::seconds(120)));

  auto after = action(install, "system");
  EXPECT_EQ(after->value, Json({{"model", "served"},
                                {"name", "served"},
                                {"bytes", bytes},
                                {"state", "installed"},
                                {"progress", 1.0}}));
  EXPECT_EQ(environment().model(), store().entryURL(manifest) / "tiny.gguf");
  EXPECT_EQ(servers.primary.requests("/tiny.gguf").size(), 1u) << "two installs ran";

  // Asked again once installed: nothing is fetched or verified again.
  bool again = false;
  install.start([&](std::optional<std::string> error) { again = !error; });
  EXPECT_TRUE(again);
  EXPECT_FALSE(install.running());
  EXPECT_EQ(action(install, "installSystem")->value->at("state"), "installed");
  EXPECT_EQ(servers.primary.requests("/tiny.gguf").size(), 1u);

  ASSERT_GE(notices.size(), 2u);
  for (size_t i = 1; i < notices.size(); ++i)
    EXPECT_GE(notices[i] - notices[i - 1], std::chrono::milliseconds(195)) << "notice " << i;

  // Removing the Gemma model releases what this application recorded; the
  // system model's file is recorded apart and stays.
  Gemma::Options options;
  options.storeRoot = tmp / "store";
  Gemma gemma(std::move(options));
  gemma.remove();
  EXPECT_TRUE(store().installedEntry(manifest));
}

TEST_F(SystemModelInstallTest, AFailedInstallSaysWhy) {
  models::ModelManifest manifest = serve("gone.gguf", "weights");
  std::filesystem::remove(servers.primary.root() / "gone.gguf");
  SystemModelInstall install(environment());
  std::optional<std::optional<std::string>> finished;
  install.start([&](std::optional<std::string> error) { finished = error; });
  ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(*finished);
  auto status = install.status();
  EXPECT_EQ(status.at("state"), "failed");
  EXPECT_EQ(status.at("error"), **finished);
  EXPECT_NE(status.at("error").get<std::string>().find("404"), std::string::npos) << status;
  EXPECT_FALSE(store().installedEntry(manifest));
}

}  // namespace
}  // namespace quorvel::replies
