// Replies through a model server the person already runs: a scripted
// OpenAI-compatible server for the faults, a second real llama-server for the
// real thing, and the key in a real gnome-keyring on a private bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "replies/AiHandler.h"
#include "replies/AppleModel.h"
#include "replies/ModelServer.h"
#include "replies/ServerKeyStore.h"
#include "replies/SystemModelSetup.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/models/HttpsTestServer.h"
#include "tests/replies/SystemModelFixture.h"
#include "tests/replies/TinyModel.h"

namespace quorvel::replies {
namespace {

using namespace testing;
using core::Json;
namespace t = agent::testing;
namespace models = ostrevo::models;

const Turns kTurns = {{{"role", "user"}, {"text", "Hi"}},
                      {{"role", "assistant"}, {"text", "Hello"}},
                      {{"role", "user"}, {"text", "How are you?"}}};

std::vector<Json> jsonLines(const fs::path& file) {
  std::vector<Json> list;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) list.push_back(Json::parse(line));
  return list;
}

std::size_t lineCount(const fs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

TEST(ModelServerAddress, PlainHttpOnlyToThisComputer) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:11434/v1", true},
      {"http://127.5.6.7:8000/v1", true},
      {"http://localhost:8080/v1", true},
      {"http://[::1]:8080/v1", true},
      {"https://gpu-box:8000/v1", true},
      {"https://10.0.0.5/v1", true},
      {"http://gpu-box:8000/v1", false},
      {"http://10.0.0.5:8000/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://localhost.example.com/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      // Judged as libcurl will connect: it reads this as 127.0.0.1.
      {"http://0x7f000001/v1", true},
      {"http://0x0a000005/v1", false},
      {"http://[::ffff:10.0.0.5]/v1", false},
      {"http://user:secret@127.0.0.1/v1", false},  // a key in the address would reach the settings
      {"ftp://127.0.0.1/v1", false},
      {"127.0.0.1:8080/v1", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!ModelServer::refusal(c.url).has_value(), c.allowed) << c.url;
  EXPECT_NE(ModelServer::refusal("http://gpu-box:8000/v1")->find("https"), std::string::npos);
  EXPECT_EQ(ModelServer::join("http://h/v1/", "models"), "http://h/v1/models");
}

// Keys kept in memory, for the tests that are about the server.
class MemoryKeys : public ServerKeyStore {
 public:
  std::map<std::string, std::string> keys;
  void read(const std::string& server, ReadDone done) override {
    auto found = keys.find(server);
    core::postToMain([done = std::move(done), key = found == keys.end()
                                                        ? std::optional<std::string>()
                                                        : found->second] { done(key); });
  }
  void store(const std::string& server, std::string key, WriteDone done) override {
    if (key.empty())
      keys.erase(server);
    else
      keys[server] = key;
    core::postToMain([done = std::move(done)] { done(true); });
  }
};

// The scripted server, started per test; ended by PID.
class ScriptedServer {
 public:
  ScriptedServer(const fs::path& dir, const models::testing::TestCertificates* certs = nullptr)
      : script_(dir / "server.json") {
    write({{"replies", {{{"content", "unused"}}}}});
    std::vector<std::string> argv = {
        "/usr/bin/python3", QUORVEL_SOURCE_DIR "/tests/replies/openai_server.py", script_.string()};
    if (certs) {
      argv.push_back(certs->certFile().string());
      argv.push_back(certs->keyFile().string());
    }
    int report = -1;
    pid_ = t::spawnProcess(argv, {}, (dir / "server.log").string(), &report);
    auto port = t::readReport(report, std::chrono::seconds(30));
    ::close(report);
    if (!port) throw std::runtime_error("the scripted server did not start");
    port_ = std::stoi(*port);
  }
  ~ScriptedServer() { t::endProcess(pid_); }
  void write(const Json& script) {
    const fs::path partial = script_.string() + ".new";
    std::ofstream(partial) << script.dump();
    fs::rename(partial, script_);
  }
  int port() const { return port_; }
  std::vector<Json> requests() const { return jsonLines(script_.string() + ".requests"); }
  std::size_t connections() const { return lineCount(script_.string() + ".connections"); }

 private:
  fs::path script_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class ModelServerTest : public SystemModelFixture {
 protected:
  std::unique_ptr<AppleModel> makeModel() {
    return std::make_unique<AppleModel>(environment(), configuration(), &keys);
  }
  void useServer(const std::string& url, const std::string& model = "their-model") {
    settings.setString(SystemModelEnvironment::kModelServerURL, url);
    settings.setString(SystemModelEnvironment::kModelServerModel, model);
  }
  std::string local() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1"; }
  ModelOutcome ask(AppleModel& model) {
    ModelOutcome outcome;
    model.generate("Be brief.", kTurns, 160, into(outcome));
    EXPECT_TRUE(pumpUntil([&] { return outcome.done; }));
    return outcome;
  }
  std::shared_ptr<Answer> act(SystemModelSetup& setup, Json message) {
    auto answer = std::make_shared<Answer>();
    core::Reply reply = recordingReply(answer);
    EXPECT_TRUE(setup.handle(message.at("action").get<std::string>(), message, reply));
    EXPECT_TRUE(pumpUntil([&] { return answer->answered; }));
    return answer;
  }

  MemoryKeys keys;
  ScriptedServer server{tmp.path()};
};

TEST_F(ModelServerTest, ARepliesGoesThereWithTheModelNameTheKeyAndOneRetry) {
  server.write(
      {{"key", "k-1"},
       {"replies",
        {{{"finish_reason", "content_filter"}, {"content", ""}}, {{"content", "Fine, thanks."}}}}});
  useServer(local());
  keys.keys[local()] = "k-1";
  auto model = makeModel();
  EXPECT_EQ(model->availability(), "available");
  ModelOutcome outcome = ask(*model);
  EXPECT_EQ(outcome.text, "Fine, thanks.") << outcome.error;

  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  Json expected = AppleModel::requestBody("Be brief.", kTurns, 160);
  expected["model"] = "their-model";
  for (const auto& request : sent) {
    EXPECT_EQ(request.at("path"), "/v1/chat/completions");
    EXPECT_EQ(request.at("auth"), "Bearer k-1");
    EXPECT_EQ(request.at("body"), expected);
  }
  EXPECT_FALSE(model->supervisor()) << "a llama-server was started for a model server";
}

TEST_F(ModelServerTest, FailuresAreTheSystemModelsTexts) {
  settings.setString(SystemModelEnvironment::kTestStallSeconds, "1",
                     SystemModelEnvironment::kTestingGroup);
  struct Case {
    Json script;
    std::string error;  // the start of the text
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {{{"replies", {{{"status", 500}, {"raw", "{}"}}}}},
       "The local model couldn’t answer (HTTP 500).",
       1},
      {{{"replies", {{{"raw", "<html>not json</html>"}}}}},
       "The local model’s answer couldn’t be read.",
       1},
      {{{"replies", {{{"finish_reason", "content_filter"}}}}},
       "The local model declined to answer.",
       2},
      {{{"key", "right"}, {"replies", {{{"content", "x"}}}}},
       "The local model couldn’t answer (HTTP 401).",
       1},
      {{{"replies", {{{"delay", 30}, {"content", "too late"}}}}},
       "The local model couldn’t be reached: ",
       1},
  };
  useServer(local());
  keys.keys[local()] = "wrong";
  for (const auto& c : cases) {
    fs::remove(tmp / "server.json.requests");
    server.write(c.script);
    auto model = makeModel();
    ModelOutcome outcome = ask(*model);
    EXPECT_FALSE(outcome.text) << c.script;
    EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << outcome.error;
    EXPECT_EQ(server.requests().size(), c.requests) << c.script;
  }
}

TEST_F(ModelServerTest, PlainHttpAwayFromThisComputerIsRefusedBeforeAnyConnection) {
  // gpu-box is this test's server: were the address used, it would connect.
  const std::string port = std::to_string(server.port());
  settings.setString(SystemModelEnvironment::kTestResolve, "gpu-box:" + port + ":127.0.0.1",
                     SystemModelEnvironment::kTestingGroup);
  const std::string remote = "http://gpu-box:" + port + "/v1";
  useServer(remote);
  keys.keys[remote] = "secret";
  auto model = makeModel();
  EXPECT_EQ(model->availability(), "unavailable");
  EXPECT_EQ(ask(*model).error, "The local model isn’t ready.");

  SystemModelInstall install(environment());
  SystemModelSetup setup(*model, install, keys);
  EXPECT_NE(setup.setup().value("reason", "").find("https"), std::string::npos) << setup.setup();
  auto refusedUse = act(setup, {{"action", "useServer"}, {"baseURL", remote}, {"model", "m"}});
  EXPECT_EQ(refusedUse->error, ModelServer::refusal(remote));
  auto refusedList = act(setup, {{"action", "serverModels"}, {"baseURL", remote}});
  EXPECT_EQ(refusedList->error, ModelServer::refusal(remote));
  EXPECT_EQ(server.connections(), 0u);

  // The same resolve entry over https does connect (and fails the TLS check,
  // the certificate being 127.0.0.1's): the refusal above was the address's.
  auto https = act(setup, {{"action", "serverModels"}, {"baseURL", "https://gpu-box:" + port}});
  EXPECT_TRUE(https->error);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(ModelServerTest, TheSetupListsTheServersModelsAndKeepsTheKeyOutOfTheSettings) {
  server.write(
      {{"key", "k-2"}, {"models", {"small", "large"}}, {"replies", {{{"content", "ok"}}}}});
  auto model = makeModel();
  SystemModelInstall install(environment());
  SystemModelSetup setup(*model, install, keys);
  int changes = 0;
  setup.onChange = [&] { ++changes; };
  EXPECT_FALSE(setup.setup().contains("way"));
  EXPECT_TRUE(setup.setup().contains("reason"));

  auto listed = act(setup, {{"action", "serverModels"}, {"baseURL", local()}, {"apiKey", "k-2"}});
  EXPECT_EQ(listed->value, Json({"small", "large"})) << listed->error.value_or("");
  auto wrongKey = act(setup, {{"action", "serverModels"}, {"baseURL", local()}, {"apiKey", "no"}});
  EXPECT_EQ(wrongKey->error, "The local model couldn’t answer (HTTP 401).");

  auto noModel = act(setup, {{"action", "useServer"}, {"baseURL", local()}, {"model", ""}});
  EXPECT_TRUE(noModel->error);
  auto used =
      act(setup,
          {{"action", "useServer"}, {"baseURL", local()}, {"model", "large"}, {"apiKey", "k-2"}});
  ASSERT_TRUE(used->value) << used->error.value_or("");
  EXPECT_EQ(used->value->at("way"), "server");
  EXPECT_EQ(used->value->at("availability"), "available");
  EXPECT_EQ(used->value->at("server"), Json({{"baseURL", local()}, {"model", "large"}}));
  EXPECT_FALSE(used->value->contains("reason"));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(keys.keys[local()], "k-2");

  // The kept key serves the list and the replies.
  auto again = act(setup, {{"action", "serverModels"}, {"baseURL", local()}});
  EXPECT_EQ(again->value, Json({"small", "large"}));
  EXPECT_EQ(ask(*model).text, "ok");
  EXPECT_EQ(server.requests().back().at("body").at("model"), "large");

  std::ifstream in(settings.path());
  std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ini.find("k-2"), std::string::npos) << ini;
  EXPECT_NE(ini.find("modelServerURL"), std::string::npos) << ini;
}

TEST_F(ModelServerTest, HttpsToAServerWhoseCertificateIsTrusted) {
  models::testing::TestCertificates certs;
  fs::create_directories(tmp / "secure");
  ScriptedServer secure(tmp / "secure", &certs);
  secure.write({{"replies", {{{"content", "over tls"}}}}});
  settings.setString(SystemModelEnvironment::kTestCaBundle, certs.caFile().string(),
                     SystemModelEnvironment::kTestingGroup);
  useServer("https://127.0.0.1:" + std::to_string(secure.port()) + "/v1");
  auto model = makeModel();
  ModelOutcome outcome = ask(*model);
  EXPECT_EQ(outcome.text, "over tls") << outcome.error;
  EXPECT_EQ(secure.requests().at(0).at("auth"), nullptr) << "a key was sent with none kept";
}

// --- a second real llama-server, its key in a real keyring ----------------------

// A private session bus with gnome-keyring on it, unlocked; ended by PID.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    int report = -1;
    bus_ = t::spawnProcess({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3"},
                           {}, dir.path() + "/bus.log", &report);
    auto address = t::readReport(report, std::chrono::seconds(30));
    ::close(report);
    if (!address) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    std::ofstream(dir.path() + "/password") << "test-password";
    keyring_ = t::spawnProcess(
        {"/bin/sh", "-c",
         "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$1\"", "sh",
         dir.path() + "/password"},
        {"HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.path() + "/data",
         "XDG_RUNTIME_DIR=" + dir.path(), "DBUS_SESSION_BUS_ADDRESS=" + *address},
        dir.path() + "/keyring.log");
  }
  ~PrivateKeyring() {
    t::endProcess(keyring_);
    t::endProcess(bus_);
  }
  bool ready() {
    return t::pumpUntil(
        [] {
          GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
          if (!bus) return false;
          GVariant* reply = g_dbus_connection_call_sync(
              bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
          g_object_unref(bus);
          gboolean owned = FALSE;
          if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
          }
          return owned == TRUE;
        },
        std::chrono::seconds(30));
  }
  t::TempDir dir;

 private:
  pid_t bus_ = -1, keyring_ = -1;
};

class RealModelServerTest : public SystemModelFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServer)) << "no llama-server in the bundle: run scripts/setup";
    tiny = tinyModel();
    ASSERT_TRUE(tiny) << "the tiny model could not be written";
    ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not start";
    t::captureLogs();
    // The person's own server: started apart from the application's, on an
    // ephemeral loopback port with a key of its own.
    models::LlamaServerConfiguration own = configuration();
    own.executable = kServer;
    own.stateDirectory = tmp / "their-state";
    theirs = std::make_unique<models::LlamaServerSupervisor>(own);
    endpoint = theirs->endpoint(tiny->path);
  }
  void TearDown() override {
    if (theirs) theirs->shutdown();
  }

  const std::string kServer = QUORVEL_BUNDLE_DIR "/Helpers/llama-server";
  PrivateKeyring keyring;
  std::optional<TinyModel> tiny;
  std::unique_ptr<models::LlamaServerSupervisor> theirs;
  models::LlamaServerEndpoint endpoint;
  SecretServerKeyStore keys;
};

TEST_F(RealModelServerTest, ItAnswersWithTheKeyFromTheKeyringAndAWrongKeyFails) {
  auto model = std::make_unique<AppleModel>(environment(), configuration(), &keys);
  SystemModelInstall install(environment());
  SystemModelSetup setup(*model, install, keys);
  const std::string base = endpoint.baseURL + "/v1";
  auto act = [&](Json message) {
    auto answer = std::make_shared<Answer>();
    core::Reply reply = recordingReply(answer);
    setup.handle(message.at("action").get<std::string>(), message, reply);
    EXPECT_TRUE(pumpUntil([&] { return answer->answered; }));
    return answer;
  };
  auto listed = act({{"action", "serverModels"}, {"baseURL", base}, {"apiKey", endpoint.apiKey}});
  ASSERT_TRUE(listed->value) << listed->error.value_or("");
  ASSERT_FALSE(listed->value->empty());
  auto used = act({{"action", "useServer"},
                   {"baseURL", base},
                   {"model", listed->value->at(0)},
                   {"apiKey", endpoint.apiKey}});
  ASSERT_TRUE(used->value) << used->error.value_or("");

  // A model of its own, as a later run of the application would be.
  SecretServerKeyStore later;
  AppleModel fresh(environment(), configuration(), &later);
  ModelOutcome outcome;
  fresh.generate("Be brief.", {{{"role", "user"}, {"text", "Hi"}}}, 20, into(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.done; }, std::chrono::seconds(120)));
  ASSERT_TRUE(outcome.text) << outcome.error;
  EXPECT_FALSE(outcome.text->empty());
  EXPECT_FALSE(fresh.supervisor()) << "the application started a server of its own";

  auto wrong = act({{"action", "useServer"},
                    {"baseURL", base},
                    {"model", listed->value->at(0)},
                    {"apiKey", "not-the-key"}});
  ASSERT_TRUE(wrong->value);
  // The setup's store knows the new key at once; a later run reads it back.
  SecretServerKeyStore laterStill;
  AppleModel again(environment(), configuration(), &laterStill);
  ModelOutcome refused;
  again.generate("Be brief.", {{{"role", "user"}, {"text", "Hi"}}}, 20, into(refused));
  ASSERT_TRUE(pumpUntil([&] { return refused.done; }, std::chrono::seconds(120)));
  EXPECT_EQ(refused.error, "The local model couldn’t answer (HTTP 401).");

  std::ifstream in(settings.path());
  std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ini.find(endpoint.apiKey), std::string::npos);
  EXPECT_EQ(ini.find("not-the-key"), std::string::npos);
  for (const std::string& line : t::capturedLogs()) {
    EXPECT_EQ(line.find(endpoint.apiKey), std::string::npos) << line;
    EXPECT_EQ(line.find("not-the-key"), std::string::npos) << line;
  }
}

// --- a model file the person has ------------------------------------------------

class ModelFileTest : public SystemModelFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServer)) << "no llama-server in the bundle: run scripts/setup";
    tiny = tinyModel();
    ASSERT_TRUE(tiny) << "the tiny model could not be written";
    settings.setString(SystemModelEnvironment::kLlamaServer, kServer);
  }
  std::shared_ptr<Answer> use(SystemModelSetup& setup, const fs::path& path) {
    Json message = {{"action", "useModelFile"}, {"path", path.string()}};
    auto answer = std::make_shared<Answer>();
    core::Reply reply = recordingReply(answer);
    EXPECT_TRUE(setup.handle("useModelFile", message, reply));
    EXPECT_TRUE(pumpUntil([&] { return answer->answered; }, std::chrono::seconds(120)));
    return answer;
  }

  const std::string kServer = QUORVEL_BUNDLE_DIR "/Helpers/llama-server";
  std::optional<TinyModel> tiny;
  MemoryKeys keys;
};

TEST_F(ModelFileTest, AFileIsKeptOnlyOnceItOpensLooksLikeGgufAndLoads) {
  auto model = std::make_unique<AppleModel>(environment(), configuration(), &keys);
  SystemModelInstall install(environment());
  SystemModelSetup setup(*model, install, keys);
  settings.setString(SystemModelEnvironment::kModelServerURL, "http://127.0.0.1:9/v1");
  settings.setString(SystemModelEnvironment::kModelServerModel, "m");

  ostrevo::models::testing::writeFile(tmp / "notes.gguf", "just some text, renamed");
  std::string damaged = "GGUF";
  damaged += std::string(4096, '\x7f');
  ostrevo::models::testing::writeFile(tmp / "damaged.gguf", damaged);
  struct Case {
    fs::path path;
    std::string error;  // the start of it
  };
  const std::vector<Case> refused = {
      {tmp / "missing.gguf", "That file can’t be opened: No such file or directory."},
      {tmp.path(), "That isn’t a file."},
      {"relative.gguf", "Give the model file’s full path."},
      {tmp / "notes.gguf", "That file isn’t a GGUF model."},
      {tmp / "damaged.gguf", "The local model server stopped (status "},
  };
  for (const auto& c : refused) {
    auto answer = use(setup, c.path);
    ASSERT_TRUE(answer->error) << c.path;
    EXPECT_EQ(answer->error->rfind(c.error, 0), 0u) << *answer->error;
    EXPECT_FALSE(settings.string(SystemModelEnvironment::kLocalModelFile)) << c.path;
  }
  // The failed load says why, with the end of the server's log.
  auto damagedAnswer = use(setup, tmp / "damaged.gguf");
  ASSERT_TRUE(damagedAnswer->error);
  EXPECT_NE(damagedAnswer->error->find('\n'), std::string::npos) << *damagedAnswer->error;

  auto kept = use(setup, tiny->path);
  ASSERT_TRUE(kept->value) << kept->error.value_or("");
  EXPECT_EQ(kept->value->at("way"), "file");
  EXPECT_EQ(kept->value->at("file"), tiny->path.string());
  EXPECT_FALSE(kept->value->contains("server")) << "the server setting was not cleared";
  EXPECT_EQ(model->availability(), "available");
  ModelOutcome outcome;
  model->generate("Be brief.", {{{"role", "user"}, {"text", "Hi"}}}, 20, into(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.done; }, std::chrono::seconds(120)));
  EXPECT_TRUE(outcome.text) << outcome.error;
}

}  // namespace
}  // namespace quorvel::replies
