/*
 * Drives SystemModelInstall against an in-process HTTPS server and a store in a temporary
 * directory, checking progress notices, failures, the space check, pausing, resuming and
 * discarding. A test first publishes a manifest as the single built-in model through the settings,
 * then constructs the install from environment(), which carries a pointer to those same settings.
 * Ends arrive by callback while pumpUntil runs the main loop, and the outcome is read back from
 * status(), from the store and from the server's record of requests. The last test needs none of
 * this and maps exceptions straight to the text shown to people.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "models/RangedFileDownload.h"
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
  // The test server's certificates come from its own authority, so downloads have to be pointed at
  // that CA file before one starts. The servers member is initialised before this body runs,
  // although it is declared further down.
  SystemModelInstallTest() {
    settings.setString(SystemModelEnvironment::kTestCaBundle, servers.certs.caFile().string(),
                       SystemModelEnvironment::kTestingGroup);
  }
  // One served file as the only built-in model.
  models::ModelManifest serve(const std::string& name, const std::string& content) {
    servers.primary.serve(name, content);
    // The manifest pins the size and SHA-256 of the same bytes the server hands out, so an honest
    // download verifies.
    models::ModelFile file(name, static_cast<std::int64_t>(content.size()),
                           models::testing::sha256Hex(content), servers.primary.url("/" + name));
    // The repository drops the extension: "tiny.gguf" becomes "test/tiny".
    models::ModelManifest manifest("test/" + name.substr(0, name.find('.')),
                                   models::testing::kRevision, {file});
    useModels({catalogEntry("served", manifest, 0)});
    return manifest;
  }
  // The handler's two added actions over this install (the router's sources are
  // not used by them).
  std::shared_ptr<Answer> action(SystemModelInstall& install, const char* name) {
    // The handler is gone when this returns, yet callers read the answer without pumping the main
    // loop. Both actions therefore have to reply during the call itself; the shared Answer
    // outlives the handler.
    AiHandler handler({nullptr, nullptr, &settings},
                      AiHandler::Install{[&install] { install.start(); },
                                         [&install] { return install.status(); }});
    auto answer = std::make_shared<Answer>();
    handler({{"type", "ai"}, {"action", name}}, recordingReply(answer));
    return answer;
  }

  // Requests are counted by path, and the tests here use different file names, so one test's
  // downloads do not add to another's count.
  TestServers& servers = TestServers::shared();
};

TEST_F(SystemModelInstallTest, InstallsTheRecommendedModelReportingAtMostFiveTimesASecond) {
  const std::string content = models::testing::patternBytes(24 << 20);
  models::ModelManifest manifest = serve("tiny.gguf", content);
  SystemModelInstall install(environment());
  std::vector<std::chrono::steady_clock::time_point> notices;
  bool endReported = false;
  // Each notice is timed, and the end counts as reported only if a notice arrives when running()
  // is already false. A final notice sent too early would leave the wait below to time out.
  install.onChange = [&] {
    notices.push_back(std::chrono::steady_clock::now());
    endReported = !install.running();
  };

  auto before = action(install, "system");
  const std::int64_t bytes = manifest.totalBytes();
  // The whole object is compared, so an extra key such as "have" or "rate" would fail here as
  // well.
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

  // Asked again once installed: nothing is fetched or verified again, and the
  // model takes over from a file or server chosen meanwhile.
  settings.setString(SystemModelEnvironment::kModelServerURL, "http://127.0.0.1:9/v1");
  settings.setString(SystemModelEnvironment::kModelServerModel, "m");
  EXPECT_EQ(environment().way(), "server");
  bool again = false;
  // No main loop runs between this call and the checks, so for an installed model the callback has
  // to be called before start() returns.
  install.start([&](std::optional<std::string> error) { again = !error; });
  EXPECT_TRUE(again);
  EXPECT_FALSE(install.running());
  EXPECT_EQ(environment().way(), "download");
  EXPECT_EQ(action(install, "installSystem")->value->at("state"), "installed");
  EXPECT_EQ(servers.primary.requests("/tiny.gguf").size(), 1u);

  // At least two notices are needed for there to be a gap to measure.
  ASSERT_GE(notices.size(), 2u);
  // Five a second means 200 ms apart; 195 leaves 5 ms for timing jitter. The list is read this
  // late so that notices from the repeated starts are measured too.
  for (size_t i = 1; i < notices.size(); ++i)
    EXPECT_GE(notices[i] - notices[i - 1], std::chrono::milliseconds(195)) << "notice " << i;

  // Removing the Gemma model releases what this application recorded; the
  // system model's file is recorded apart and stays.
  Gemma::Options options;
  // It has to be the store the install wrote to, otherwise remove() could not touch the model and
  // the last check would prove nothing.
  options.storeRoot = tmp / "store";
  Gemma gemma(std::move(options));
  gemma.remove();
  EXPECT_TRUE(store().installedEntry(manifest));
}

TEST_F(SystemModelInstallTest, AFailedInstallSaysWhy) {
  models::ModelManifest manifest = serve("gone.gguf", "weights");
  // The manifest stays pinned while the served file disappears, so the request reaches a working
  // server and is answered with 404.
  std::filesystem::remove(servers.primary.root() / "gone.gguf");
  SystemModelInstall install(environment());
  // The outer optional tells whether the callback ran, the inner one whether it brought an error.
  // A success is thus an engaged outer value holding an empty inner one.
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

namespace quorvel::replies {
namespace {

using namespace testing;
using core::Json;
namespace models = ostrevo::models;
using models::testing::TestServers;

// One file as the only built-in model, pinned to bytes of content served from
// url (the content itself is served under name).
class SystemModelDownloadTest : public SystemModelFixture {
 protected:
  SystemModelDownloadTest() {
    settings.setString(SystemModelEnvironment::kTestCaBundle, servers.certs.caFile().string(),
                       SystemModelEnvironment::kTestingGroup);
  }
  // A negative bytes takes the size from content; another value makes the manifest claim that size
  // while the hash still belongs to content. The url is separate from name so a test can add a
  // query or point at a dead port.
  models::ModelManifest pin(const std::string& name, const std::string& content,
                            const std::string& url, std::int64_t bytes = -1) {
    models::ModelFile file(name, bytes < 0 ? static_cast<std::int64_t>(content.size()) : bytes,
                           models::testing::sha256Hex(content), url);
    models::ModelManifest manifest("test/" + name.substr(0, name.find('.')),
                                   models::testing::kRevision, {file});
    useModels({catalogEntry("pinned", manifest, 0)});
    return manifest;
  }
  // Returns the error, or nullopt for success. A run that never ends gives "(did not finish)", so
  // a timeout cannot be mistaken for success.
  std::optional<std::string> run(SystemModelInstall& install) {
    std::optional<std::optional<std::string>> finished;
    install.start([&](std::optional<std::string> error) { finished = error; });
    EXPECT_TRUE(pumpUntil([&] { return finished.has_value(); }, std::chrono::seconds(120)));
    return finished.value_or("(did not finish)");
  }
  // Every regular file under the store, with its size.
  std::vector<std::pair<fs::path, std::uintmax_t>> storeFiles() {
    std::vector<std::pair<fs::path, std::uintmax_t>> files;
    std::error_code ec;
    // Lock files and the cache tag are left out, as they are not downloaded data. With the
    // error_code overload a store that does not exist yields the end iterator at once, and so an
    // empty list.
    for (auto it = fs::recursive_directory_iterator(tmp / "store", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && it->path().parent_path().filename() != ".locks" &&
          it->path().filename() != "CACHEDIR.TAG")
        files.emplace_back(it->path(), it->file_size(ec));
    return files;
  }

  TestServers& servers = TestServers::shared();
};

TEST_F(SystemModelDownloadTest, ThePlanShowsTheManifestsSizeAndShortSpaceRefusesBeforeAnyByte) {
  const std::string content = "weights of a small model";
  servers.primary.serve("plan.gguf", content);
  models::ModelManifest manifest = pin("plan.gguf", content, servers.primary.url("/plan.gguf"));
  SystemModelInstall install(environment());
  Json plan = install.plan();
  EXPECT_EQ(plan.at("bytes"), manifest.totalBytes());
  EXPECT_EQ(plan.at("needed"), manifest.totalBytes());
  EXPECT_EQ(plan.at("name"), "pinned");
  ASSERT_TRUE(plan.contains("free"));
  // The disk is shared with other work: near, not equal.
  EXPECT_NEAR(plan.at("free").get<double>(), double(*freeBytesAt(tmp / "store")), 1e9);
  EXPECT_EQ(plan.at("enough"), true);

  // Pinned far larger than any disk here.
  const std::int64_t huge = std::int64_t(1) << 60;
  // The file is really served, so a request would be answered and recorded; the empty request list
  // below then shows that the refusal came before any network use.
  servers.primary.serve("huge.gguf", content);
  models::ModelManifest big = pin("huge.gguf", content, servers.primary.url("/huge.gguf"), huge);
  SystemModelInstall refusing(environment());
  EXPECT_EQ(refusing.plan().at("bytes"), huge);
  EXPECT_EQ(refusing.plan().at("enough"), false);
  std::optional<std::string> error = run(refusing);
  ASSERT_TRUE(error);
  // rfind with position 0 tests for a prefix. 2^60 bytes is 1152921504606846976, which in units of
  // 10^9 gives 1152921504.6 GB; whatever follows the prefix is not compared.
  EXPECT_EQ(error->rfind("There isn’t enough free space for pinned: it needs 1152921504.6 GB", 0),
            0u)
      << *error;
  EXPECT_EQ(refusing.status().at("state"), "failed");
  EXPECT_TRUE(servers.primary.requests("/huge.gguf").empty());
  EXPECT_FALSE(fs::exists(store().partialURL(big)));
}

TEST_F(SystemModelDownloadTest, PauseAndCancelKeepAPartialToResumeOrDiscard) {
  // 8 MiB at 262144 bytes a second takes 32 seconds, leaving ample time to stop it midway.
  const std::string content = models::testing::patternBytes(8 << 20);
  servers.primary.serve("slow.gguf", content);
  // A quarter of a megabyte a second: seconds to go when it is stopped.
  models::ModelManifest manifest =
      pin("slow.gguf", content, servers.primary.url("/slow.gguf?rate=262144"));
  SystemModelInstall install(environment());
  std::vector<std::optional<std::string>> ends;
  // Waits for bytes on disk and a measured rate, which the later checks read. On the second start
  // the partial is already there, so the rate is what it waits for. A failed ASSERT leaves only
  // this lambda, not the test.
  auto started = [&] {
    install.start([&](std::optional<std::string> error) { ends.push_back(error); });
    ASSERT_TRUE(pumpUntil([&] {
      return store().partialBytes(manifest) > 0 && install.status().contains("rate");
    })) << install.status();
  };
  started();
  Json running = install.status();
  EXPECT_EQ(running.at("state"), "installing");
  EXPECT_GT(running.at("rate").get<double>(), 0);
  EXPECT_GT(running.at("remaining").get<double>(), 0);

  install.pause();
  ASSERT_TRUE(pumpUntil([&] { return !install.running(); }));
  // One start gives exactly one end, and it has been delivered by the time running() turns false.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], "The download is paused.");
  Json paused = install.status();
  EXPECT_EQ(paused.at("state"), "paused");
  const std::int64_t have = paused.at("have").get<std::int64_t>();
  EXPECT_GT(have, 0);
  EXPECT_EQ(have, store().partialBytes(manifest));

  // Resumed where it stopped.
  started();
  auto requests = servers.primary.requests("/slow.gguf");
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[1].range);
  EXPECT_EQ(requests[1].range->rfind("bytes=", 0), 0u);
  // For a range such as "bytes=1048576-", substr(6) drops "bytes=" and stoll stops at the dash,
  // leaving the first byte asked for.
  EXPECT_GE(std::stoll(requests[1].range->substr(6)), have);

  install.cancel();
  ASSERT_TRUE(pumpUntil([&] { return !install.running(); }));
  EXPECT_EQ(ends.back(), "The download was cancelled.");
  Json cancelled = install.status();
  EXPECT_EQ(cancelled.at("state"), "absent");
  // Cancelling reports "absent" rather than "paused" but keeps the partial, which has grown since
  // the pause; only discard() below removes it.
  EXPECT_GT(cancelled.at("have").get<std::int64_t>(), have);

  EXPECT_TRUE(install.discard());
  EXPECT_FALSE(install.status().contains("have"));
  EXPECT_EQ(store().partialBytes(manifest), 0);
  EXPECT_TRUE(storeFiles().empty());
}

TEST_F(SystemModelDownloadTest, OfflineSaysSoAndLeavesNoEmptyFile) {
  // A port nobody listens on: bound for a moment, then closed.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one, which getsockname then reads back into the
  // same address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  // sin_port is in network byte order, so it is converted before being printed into the URL.
  const std::string url =
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/m.gguf";

  models::ModelManifest manifest = pin("m.gguf", "weights", url);
  SystemModelInstall install(environment());
  EXPECT_EQ(run(install), "No connection to the model host.");
  EXPECT_EQ(install.status().at("error"), "No connection to the model host.");
  EXPECT_FALSE(install.status().contains("have"));
  EXPECT_FALSE(fs::exists(store().partialURL(manifest)));
  for (const auto& [file, size] : storeFiles())
    ADD_FAILURE() << file << " left, " << size << " bytes";
}

TEST(InstallFailureText, NamesWhatFailedInPlainWords) {
  // The generic parameter keeps each error's concrete type, which make_exception_ptr needs in
  // order to store the object without slicing it to a base class.
  auto text = [](auto error) { return installFailureText(std::make_exception_ptr(error)); };
  EXPECT_EQ(text(models::TransferError(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host")),
            "No connection to the model host.");
  EXPECT_EQ(text(models::TransferError(CURLE_OPERATION_TIMEDOUT, "Operation timed out")),
            "The model host stopped answering.");
  EXPECT_EQ(text(models::TransferError(CURLE_PEER_FAILED_VERIFICATION, "SSL: no alternative")),
            "The model host’s identity couldn’t be checked.");
  EXPECT_EQ(text(models::ModelStoreError::http(503)),
            "The model host refused the download (HTTP 503).");
  // The message speaks of a failed write, not of space, so the expected text has to come from the
  // ENOSPC code.
  EXPECT_EQ(text(std::system_error(ENOSPC, std::generic_category(), "cannot write m.gguf")),
            "The disk is full.");
}

}  // namespace
}  // namespace quorvel::replies
