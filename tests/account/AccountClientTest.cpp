// The "account" actions against a real HTTPS server on 127.0.0.1 (a CA made
// for this run), on a real GLib main loop. Token tests keep the token in a
// real gnome-keyring on a bus of the test's own; one test puts a Secret
// Service there that never answers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account/AccountClient.h"
#include "account/AccountRules.h"
#include "account/SecretTokenStore.h"
#include "core/MainThread.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/models/CertificateFiles.h"
#include "tests/support/LoopbackHttpsServer.h"

namespace quorvel::account {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace t = agent::testing;

// Holds both '_' and '-', the two characters that set URL-safe base64 apart from the standard
// alphabet, so accepting this token also proves that those two pass.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcde";  // 43 characters

// Tokens kept in memory, answered from the main loop as the real store does.
class MemoryTokens : public TokenStore {
 public:
  std::optional<std::string> token;
  int stores = 0;
  void read(ReadDone done) override {
    // The token is looked up when the posted task runs, not when read() is called, so a store()
    // made in between is seen. Answering later also keeps callers from relying on an answer inside
    // the call.
    core::postToMain([this, done = std::move(done)] { done(token); });
  }
  void store(std::string value) override {
    token = std::move(value);
    // Counts calls, so a test can tell that a refused token never got this far, which the last
    // value alone would not show.
    ++stores;
  }
};

// The HTTPS stand-in for the service: answers scripted per path, every
// request logged.
class ServiceServer {
 public:
  // The initialisers call root() and log(), which need only dir_. That works because dir_ is
  // declared first and members are built in order of declaration, whatever order is written here.
  ServiceServer()
      : prepared_(prepare(dir_)),
        server_({quorvel::testsupport::LoopbackHttpsServer::Answers::scripted, root(),
                 dir_.path() + "/leaf.pem", dir_.path() + "/leaf.key", log(),
                 dir_.path() + "/server.out"}) {}

  std::string root() const { return dir_.path() + "/root"; }
  std::string log() const { return dir_.path() + "/requests.log"; }
  std::string caFile() const { return dir_.path() + "/ca.pem"; }
  // Ends in a slash because the account path is appended to it: "me" becomes /api/me in the
  // request log.
  std::string apiBase() const { return server_.url("/api/"); }

  void script(const std::string& path, const Json& answer) const {
    std::string name = path;
    // Slashes are flattened so that each path is one file in the root folder: "billing/portal" is
    // read from billing_portal.json.
    for (char& c : name)
      if (c == '/') c = '_';
    std::ofstream(root() + "/" + name + ".json") << answer.dump();
  }
  // Reads the whole log again on each call, one JSON object per line in order of arrival, so
  // back() is the latest request.
  std::vector<Json> requests() const {
    std::vector<Json> all;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) all.push_back(Json::parse(line));
    return all;
  }

 private:
  // The certificates, the answers' folder and an empty request log.
  static bool prepare(const t::TempDir& dir) {
    ostrevo::models::testing::makeCertificateFiles(dir.path());
    fs::create_directories(dir.path() + "/root");
    std::ofstream(dir.path() + "/requests.log").flush();
    return true;
  }

  t::TempDir dir_;
  // Its value is never read; its place between dir_ and server_ is what matters. Moved below
  // server_, it would make the certificates after the server had been started with their paths.
  bool prepared_;
  quorvel::testsupport::LoopbackHttpsServer server_;
};

// answered is kept apart from value and error so that a wait can tell "no answer yet" from an
// answer, whatever that answer holds.
struct Outcome {
  bool answered = false;
  std::optional<Json> value;
  std::optional<std::string> error;
};

class AccountClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens = std::make_shared<MemoryTokens>();
    client = makeClient(tokens);
  }

  // Builds a client that trusts this run's CA and talks to the scripted server. Links it opens are
  // only noted in `opened`, so no browser starts. The store is a parameter so that the keyring
  // tests can pass the real one.
  std::unique_ptr<AccountClient> makeClient(std::shared_ptr<TokenStore> store) {
    AccountClient::Options options;
    options.endpoints = {server.apiBase(), "service.example", "pay.example", "checkout.example"};
    options.tokens = std::move(store);
    options.caFile = server.caFile();
    options.openUri = [this](const std::string& url) { opened.push_back(url); };
    return std::make_unique<AccountClient>(std::move(options));
  }

  // Sends without waiting, which lets a test have several requests under way. The callback shares
  // ownership of the outcome, so an answer that comes after a test gave up still lands in live
  // memory.
  std::shared_ptr<Outcome> post(const Json& message) {
    auto outcome = std::make_shared<Outcome>();
    (*client)(message,
              core::Reply([outcome](std::optional<Json> value, std::optional<std::string> error) {
                outcome->answered = true;
                outcome->value = std::move(value);
                outcome->error = std::move(error);
              }));
    return outcome;
  }

  Outcome call(const Json& message) {
    auto outcome = post(message);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a timeout the outcome comes back unanswered and the caller's own checks fail on it.
    EXPECT_TRUE(t::pumpUntil([&] { return outcome->answered; }, 60s));
    return *outcome;
  }

  Outcome request(const std::string& path, std::optional<Json> body = std::nullopt) {
    Json message{{"type", "account"}, {"action", "request"}, {"path", path}};
    // Without a body the member is left out altogether, which is a different message from one
    // whose body is null; both cases are tested below.
    if (body) message["body"] = *body;
    return call(message);
  }

  // Declared before client, so it is destroyed after it and no client outlives the server it talks
  // to.
  ServiceServer server;
  std::shared_ptr<MemoryTokens> tokens;
  std::unique_ptr<AccountClient> client;
  std::vector<std::string> opened;
};

TEST(AccountRules, PathsTokensAndLinks) {
  struct PathCase {
    const char* path;
    bool accepted;
  };
  // The accepted ones are one or two segments of lower-case letters. Among the refused, "me2"
  // fails by its digit, "a/b/c" by its third segment, and the last by a letter outside ASCII,
  // written as its UTF-8 bytes.
  for (const PathCase& c : std::vector<PathCase>{{"me", true},
                                                 {"billing/portal", true},
                                                 {"", false},
                                                 {"/me", false},
                                                 {"me/", false},
                                                 {"Me", false},
                                                 {"me2", false},
                                                 {"a/b/c", false},
                                                 {"a//b", false},
                                                 {"..", false},
                                                 {"a/..", false},
                                                 {"me?x=1", false},
                                                 {"m\xc3\xa9", false}})
    EXPECT_EQ(isAccountPath(c.path), c.accepted) << c.path;

  EXPECT_TRUE(isToken(kToken));
  EXPECT_FALSE(isToken(kToken.substr(1)));        // 42
  EXPECT_FALSE(isToken(kToken + "x"));            // 44
  // Swapping the first character keeps the length at 43, so only the alphabet can be the reason
  // for refusal. The padded case below is also 43 long, 42 characters and a '='.
  EXPECT_FALSE(isToken("+" + kToken.substr(1)));  // standard alphabet
  EXPECT_FALSE(isToken("/" + kToken.substr(1)));
  EXPECT_FALSE(isToken(kToken.substr(0, 42) + "="));

  // The first host has to match exactly, while the other two also admit their subdomains. The
  // cases below rely on that difference.
  const AccountEndpoints hosts{"https://service.example/api/", "service.example", "pay.example",
                               "checkout.example"};
  struct LinkCase {
    const char* url;
    bool allowed;
  };
  for (const LinkCase& c : std::vector<LinkCase>{
           {"https://service.example/account", true},
           {"https://SERVICE.Example/account", true},
           {"https://www.service.example/", false},  // no subdomains of the service
           {"http://service.example/", false},
           {"https://pay.example/c/1", true},
           {"https://billing.pay.example/p", true},
           {"https://CHECKOUT.example/x", true},
           {"https://a.b.checkout.example/x", true},
           {"https://evilpay.example/", false},  // a suffix that is not a subdomain
           {"https://pay.example.evil.test/", false},
           {"https://service.example@evil.test/", false},
           {"https:///nohost", false},
           {"not a url", false},
           {"", false},
           {"mailto:someone@service.example", false},
           // A browser reads these with another host than GUri does, or could.
           {"https://evil.example\\@service.example/", false},
           {"https://evil.example\\@pay.example/c/1", false},
           {"https://service.example\\.evil.test/", false},
           {"https:\\\\service.example/", false},
           {"https://service.example@pay.example/", false},  // user info, even of our own
           {"https://evil.example%40service.example/", false},
           {"https://pay.example%2eevil.test/", false},
           {"https://serv\tice.example/", false},
           {"https://service.example\n.evil.test/", false},
           {"https://service.example/a\tb", false},
           {" https://service.example/", false},
           {"https://service.example/ ", false},
           {"https://evil.example\xe3\x80\x82pay.example/", false},  // an ideographic full stop
           {"https://\xef\xbd\x90"
            "ay.example/",
            false},  // a full-width p
           {"https://[::1]/", false},
           {"https:/service.example/", false},
           {"https:service.example/", false},
           {"https://pay.example:/c", false},
           {"https://pay.example:44x/c", false},
           // The scheme as written, not as GUri lower-cases it.
           {"HTTPS://service.example/", false},
           {"Https://pay.example/c/1", false},
           // '@' after the host is path, query or fragment, not user info.
           {"https://pay.example:443/c/1", true},
           {"https://service.example/@evil.example", true},
           {"https://service.example?next=@evil.example", true},
           {"https://service.example#@evil.example", true}})
    EXPECT_EQ(isAllowedLink(c.url, hosts), c.allowed) << c.url;
}

TEST_F(AccountClientTest, AcceptedPathsReachTheApiAndRefusedOnesNeverLeave) {
  for (const std::string path : {"me", "billing/portal"}) {
    const Outcome out = request(path);
    ASSERT_TRUE(out.value) << path;
    // Nothing was scripted for these paths, so this body is the server's default answer.
    EXPECT_EQ(*out.value, (Json{{"status", 200}, {"body", {{"ok", true}}}})) << path;
  }
  // A refused path is answered as a value with status 400, in the same form as a reply from the
  // service, and not as an error.
  for (const std::string path : {"/me", "me/", "Me", "me2", "a/b/c", "a/../b", ""}) {
    const Outcome out = request(path);
    ASSERT_TRUE(out.value) << path;
    EXPECT_EQ(*out.value, (Json{{"status", 400},
                                {"body", {{"error", "Unknown request"}, {"code", "try_again"}}}}))
        << path;
  }
  const std::vector<Json> sent = server.requests();
  // Nine requests were made and two arrived, so the seven refused ones were stopped in the client.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], "/api/me");
  EXPECT_EQ(sent[1]["path"], "/api/billing/portal");
}

TEST_F(AccountClientTest, AnObjectBodyIsAJsonPostAndAnythingElseAPlainGet) {
  request("session", Json{{"email", "ann@example.com"}, {"n", 1}});
  // Null, an array and no body at all must end up alike: a GET with neither body nor content type.
  request("session", Json(nullptr));
  request("session", Json::array({1, 2}));
  request("session");
  const std::vector<Json> sent = server.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()),
            (Json{{"email", "ann@example.com"}, {"n", 1}}));
  for (const Json& r : sent) EXPECT_EQ(r["headers"]["x-quorvel-client"], "mac");
  // Starts at 1 because the first request is the POST checked above.
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["method"], "GET") << i;
    EXPECT_FALSE(sent[i]["headers"].contains("content-type")) << i;
    EXPECT_TRUE(sent[i]["body"].is_null()) << i;
    EXPECT_FALSE(sent[i]["headers"].contains("authorization")) << i;
  }
}

// The status is passed on as it came, but a body that isn't a JSON object is replaced by an empty
// one. "[1,2,3]" is valid JSON and still becomes {}, so the page can look up members without
// checking the type first.
TEST_F(AccountClientTest, StatusAndBodyFollowTheAnswer) {
  server.script("broken", {{"status", 500}, {"type", "text/html"}, {"body", "<h1>oops</h1>"}});
  server.script("list", {{"status", 200}, {"body", "[1,2,3]"}});
  server.script("empty", {{"status", 204}, {"body", ""}});
  server.script("missing", {{"status", 404}, {"body", R"({"error":"Not here","code":"nf"})"}});
  EXPECT_EQ(*request("broken").value, (Json{{"status", 500}, {"body", Json::object()}}));
  EXPECT_EQ(*request("list").value, (Json{{"status", 200}, {"body", Json::object()}}));
  EXPECT_EQ(*request("empty").value, (Json{{"status", 204}, {"body", Json::object()}}));
  EXPECT_EQ(*request("missing").value,
            (Json{{"status", 404}, {"body", {{"error", "Not here"}, {"code", "nf"}}}}));
}

TEST_F(AccountClientTest, TokensOfTheRightShapeAreKeptAndNeverShown) {
  struct Case {
    Json token;
    bool kept;
  };
  // The good token has to come last: the store keeps its value between rounds, so after it
  // has_value() would be true for a bad one too.
  for (const Case& c : std::vector<Case>{{kToken.substr(1), false},
                                         {"+" + kToken.substr(1), false},
                                         {"/" + kToken.substr(1), false},
                                         {42, false},
                                         {kToken, true}}) {
    // The inner dump() makes the body a string of JSON text, as the server sends it; script() then
    // writes the whole answer as JSON once more.
    server.script("login", {{"body", Json{{"token", c.token}, {"name", "Ann"}}.dump()}});
    const Outcome out = request("login", Json::object());
    ASSERT_TRUE(out.value);
    // The token is missing from the answer in every round, also when it was malformed and not
    // kept, so the page never sees one of either kind. The other members stay.
    EXPECT_EQ(*out.value, (Json{{"status", 200}, {"body", {{"name", "Ann"}}}})) << c.token;
    EXPECT_EQ(tokens->token.has_value(), c.kept) << c.token;
  }
  EXPECT_EQ(tokens->stores, 1);
  request("me");
  EXPECT_EQ(server.requests().back()["headers"]["authorization"], "Bearer " + kToken);
}

TEST_F(AccountClientTest, WithNothingListeningTheAnswerIsOffline) {
  // A port that was just free: bind, note it, close.
  GSocket* probe =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system choose a free port, which is then read back from the bound socket.
  // Dropping the last reference closes the socket, so a connection to that port is refused.
  GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
  ASSERT_TRUE(g_socket_bind(probe, any, FALSE, nullptr));
  GSocketAddress* bound = g_socket_get_local_address(probe, nullptr);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(loopback);
  g_object_unref(probe);

  AccountClient::Options options;
  options.endpoints = {"https://127.0.0.1:" + std::to_string(port) + "/api/", "service.example",
                       "pay.example", "checkout.example"};
  options.tokens = tokens;
  client = std::make_unique<AccountClient>(std::move(options));
  const Outcome out = request("me");
  ASSERT_TRUE(out.value);
  EXPECT_EQ(*out.value,
            (Json{{"status", 0},
                  {"body",
                   {{"code", "offline"},
                    {"error",
                     "Quorvel couldn’t reach service.example. Check your connection and try "
                     "again."}}}}));
}

TEST_F(AccountClientTest, RequestsInFlightAnswerIndependently) {
  // The slow request is posted first and answered last, so the check on `fast` would fail if the
  // client sent its requests one after another.
  server.script("slow", {{"delay", 2}, {"body", R"({"which":"slow"})"}});
  auto slow = post({{"type", "account"}, {"action", "request"}, {"path", "slow"}});
  auto fast = post({{"type", "account"}, {"action", "request"}, {"path", "fast"}});
  ASSERT_TRUE(t::pumpUntil([&] { return fast->answered; }));
  EXPECT_FALSE(slow->answered);
  ASSERT_TRUE(t::pumpUntil([&] { return slow->answered; }));
  EXPECT_EQ((*slow->value)["body"]["which"], "slow");
}

TEST_F(AccountClientTest, OpenShowsOnlyAllowedPagesAndOtherActionsAreUnknown) {
  EXPECT_FALSE(
      call({{"type", "account"}, {"action", "open"}, {"url", "https://pay.example/c"}}).error);
  const Outcome refused =
      call({{"type", "account"}, {"action", "open"}, {"url", "https://evil.test/"}});
  EXPECT_EQ(refused.error, "That page can’t open.");
  EXPECT_EQ(call({{"type", "account"}, {"action", "open"}}).error, "That page can’t open.");
  // Three open actions were sent and only the allowed address was noted, so the refused ones never
  // reached the opener.
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example/c"});

  EXPECT_EQ(call({{"type", "account"}}).error, "Unknown message");
  // Action names are case-sensitive, and one that isn't a string counts as unknown.
  EXPECT_EQ(call({{"type", "account"}, {"action", "Request"}}).error, "Unknown message");
  EXPECT_EQ(call({{"type", "account"}, {"action", 3}}).error, "Unknown message");
  // A path that is missing or not a string is an error in the message itself and rejects the
  // reply, whereas a string that is a bad path gets the 400 value.
  EXPECT_EQ(call({{"type", "account"}, {"action", "request"}}).error, "Unknown request");
  EXPECT_EQ(call({{"type", "account"}, {"action", "request"}, {"path", 7}}).error,
            "Unknown request");
  EXPECT_TRUE(server.requests().empty());
}

// A private session bus, so the keyring of one test is nobody else's.
class PrivateBus {
 public:
  PrivateBus() {
    int report = -1;
    // The daemon writes its address to descriptor 3, from where it is read back through `report`;
    // that also shows it is up. With --nofork the process started here stays the daemon, so pid_
    // is the right one to end.
    pid_ = t::spawnProcess({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3"},
                           {}, dir.path() + "/bus.log", &report);
    const std::optional<std::string> address = t::readReport(report, 30s);
    ::close(report);
    if (!address) throw std::runtime_error("dbus-daemon did not start");
    address_ = *address;
    // Before anything in this process touches the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() { t::endProcess(pid_); }
  const std::string& address() const { return address_; }

  // Each failure reads as "no owner", so it can be polled while the service is still starting.
  // Asking the bus daemon itself doesn't start the service, as a call to the name could.
  bool hasOwner(const char* name) const {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    // Has to be a gboolean: g_variant_get writes a full int for "b", which would overrun a C++
    // bool.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  t::TempDir dir;

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class KeyringTest : public AccountClientTest {
 protected:
  void SetUp() override {
    AccountClientTest::SetUp();
    // Written without a newline, since the daemon takes what it reads from standard input as the
    // password that unlocks the keyring.
    std::ofstream(bus.dir.path() + "/password") << "test-password";
    // The shell is there only for the redirection: "sh" fills $0 and the password file's path is
    // $1. exec replaces the shell, so keyring_ is the daemon's own pid. HOME and the XDG folders
    // point into the bus's directory, which keeps the keyring of whoever runs the tests out of it.
    keyring_ = t::spawnProcess(
        {"/bin/sh", "-c",
         "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$1\"", "sh",
         bus.dir.path() + "/password"},
        {"HOME=" + bus.dir.path(), "XDG_DATA_HOME=" + bus.dir.path() + "/data",
         "XDG_RUNTIME_DIR=" + bus.dir.path(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
        bus.dir.path() + "/keyring.log");
    // Owning the name is the sign that the daemon can take calls; a store used earlier could find
    // no service on the bus.
    ASSERT_TRUE(t::pumpUntil([&] { return bus.hasOwner("org.freedesktop.secrets"); }, 30s));
    t::captureLogs();
  }
  // Runs before the members are destroyed, so the keyring ends while its bus is still there. It
  // also runs when SetUp failed, hence the check for a process that was never started.
  void TearDown() override {
    if (keyring_ > 0) t::endProcess(keyring_);
  }

  PrivateBus bus;
  pid_t keyring_ = -1;
};

TEST_F(KeyringTest, ACapturedTokenIsStoredInTheKeyringAndSentOnTheNextRequest) {
  auto store = std::make_shared<SecretTokenStore>();
  client = makeClient(store);
  request("me");
  EXPECT_FALSE(server.requests().back()["headers"].contains("authorization"));

  server.script("login", {{"body", Json{{"token", kToken}}.dump()}});
  EXPECT_EQ(*request("login", Json::object()).value,
            (Json{{"status", 200}, {"body", Json::object()}}));
  // The store is asynchronous: the token is in the keyring once a read sees it.
  auto keyringHolds = [&](const std::string& expected) {
    return t::pumpUntil(
        [&] {
          // Fresh for each attempt. The read callback refers to these locals, so an attempt must
          // not end before its read has answered.
          bool done = false;
          std::optional<std::string> seen;
          store->read([&](std::optional<std::string> token) {
            seen = std::move(token);
            done = true;
          });
          // Longer than the store's own limit, so the read has answered.
          t::pumpUntil([&] { return done; }, 20s);
          return seen == expected;
        },
        60s);
  };
  ASSERT_TRUE(keyringHolds(kToken));

  // A new client (a later run) reads it back from the keyring.
  client = makeClient(std::make_shared<SecretTokenStore>());
  request("me");
  EXPECT_EQ(server.requests().back()["headers"]["authorization"], "Bearer " + kToken);

  // A second token replaces the first: one item, the newest token.
  const std::string second = std::string(43, 'Q');
  server.script("login", {{"body", Json{{"token", second}}.dump()}});
  request("login", Json::object());
  ASSERT_TRUE(keyringHolds(second));

  // Both tokens have been captured, stored and read back by now, so the logs cover the whole path
  // a token takes.
  for (const std::string& line : t::capturedLogs()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(second), std::string::npos) << line;
  }
}

TEST(SilentKeyring, AKeyringThatNeverAnswersCostsTheTokenNotTheRequest) {
  PrivateBus bus;
  int report = -1;
  const pid_t silent =
      t::spawnProcess({QUORVEL_SILENT_SECRETS}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
                      bus.dir.path() + "/silent.log", &report);
  ASSERT_EQ(t::readReport(report, 30s), std::optional<std::string>("ready"));
  ::close(report);

  ServiceServer server;
  AccountClient::Options options;
  options.endpoints = {server.apiBase(), "service.example", "pay.example", "checkout.example"};
  // A short limit keeps the test quick: the read is given up after half a second, and the request
  // goes on without a token.
  options.tokens = std::make_shared<SecretTokenStore>(500ms);
  options.caFile = server.caFile();
  AccountClient client(std::move(options));

  auto outcome = std::make_shared<Outcome>();
  client({{"type", "account"}, {"action", "request"}, {"path", "me"}},
         core::Reply([outcome](std::optional<Json> value, std::optional<std::string> error) {
           outcome->answered = true;
           outcome->value = std::move(value);
           outcome->error = std::move(error);
         }));
  // The main loop keeps turning while the keyring says nothing.
  int ticks = 0;
  // At 20 ms a tick, a wait of 500 ms leaves room for about 25. More than 5 is asked for below,
  // which a slow machine still reaches but a blocked main loop would not.
  const guint timer = g_timeout_add(
      20, [](gpointer data) -> gboolean { return ++*static_cast<int*>(data), G_SOURCE_CONTINUE; },
      &ticks);
  ASSERT_TRUE(t::pumpUntil([&] { return outcome->answered; }, 30s));
  g_source_remove(timer);
  EXPECT_GT(ticks, 5);
  ASSERT_TRUE(outcome->value);
  EXPECT_EQ((*outcome->value)["status"], 200);
  // The request went out exactly once and without an authorization header: a lost token is neither
  // retried nor sent as an empty one.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0]["headers"].contains("authorization"));
  t::endProcess(silent);
}

}  // namespace
}  // namespace quorvel::account
