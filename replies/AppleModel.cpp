/*
 * Finds out what can write a reply on this machine and sends it chat completion requests.
 * SystemModelEnvironment looks at settings, search path and model store afresh on each call;
 * AppleModel::generate uses its findings, preferring a configured model server to a local
 * llama-server with a model file. The blocking HTTP work runs through core::runInBackground, and
 * its result, text or exception, reaches the caller's done callback. The supervisor of the local
 * server is kept between calls, replaced when the executable changes, and shared with the requests
 * still using it. stopSharedServer has something to stop only after shared() and a local
 * generation have run.
 */
#include "replies/AppleModel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "core/Background.h"
#include "core/Http.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Paths.h"
#include "models/ModelStoreLocation.h"
#include "replies/ReplyErrors.h"

namespace quorvel::replies {
namespace {

namespace fs = std::filesystem;
namespace models = ostrevo::models;

// Follows links, so a link to a program counts. The file type is checked because directories
// usually carry the execute bit too.
bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Tests existence and type, not readability: a file that cannot be opened still counts.
bool isRegularFile(const fs::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The first match wins. With "bin:/opt/x:/usr/bin" the entry "bin" is skipped, then /opt/x and
// /usr/bin are tried in that order.
std::optional<fs::path> onSearchPath(const std::string& searchPath, const char* name) {
  std::stringstream folders(searchPath);
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty() || folder.front() != '/') continue;  // relative entries name no fixed place
    fs::path candidate = fs::path(folder) / name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// Whether someone holds the lock, found without creating the file and without
// keeping it: a shared lock conflicts with an installer's exclusive one only.
bool lockHeld(const fs::path& lockFile) {
  // O_NOFOLLOW makes a link in the lock file's place fail to open, which counts as not held, as
  // does a file that does not exist.
  int fd = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB keeps this from waiting for an installer. Failures other than EWOULDBLOCK do not prove
  // a holder and count as not held. Closing the descriptor gives up the shared lock if it was
  // obtained.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// sysconf returns -1 for a value it cannot tell; the signs are checked before the casts, which
// would turn -1 into a huge number. The 0 returned instead steers recommended() to the last model
// of its list, unless one there asks for 0 bytes.
std::uint64_t machineMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size) : 0;
}

struct Completion {
  std::string content;
  bool refused = false;
};

// Requires status 200 and a first choice with string content, which may be empty. A refusal is the
// exception: with finish_reason "content_filter" the message or its content may be missing, since
// the callers then ask again instead of using the text.
Completion parseCompletion(const HttpAnswer& answer) {
  if (answer.status != 200) throw AppleModelError::http(static_cast<int>(answer.status));
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object() test
  // below.
  auto json = core::Json::parse(answer.body, nullptr, false);
  if (!json.is_object()) throw AppleModelError::invalidResponse();
  auto choices = json.find("choices");
  if (choices == json.end() || !choices->is_array() || choices->empty() ||
      !choices->front().is_object())
    throw AppleModelError::invalidResponse();
  const core::Json& choice = choices->front();
  Completion completion;
  auto finish = choice.find("finish_reason");
  completion.refused = finish != choice.end() && finish->is_string() && *finish == "content_filter";
  auto message = choice.find("message");
  if (message != choice.end() && message->is_object()) {
    auto content = message->find("content");
    if (content != message->end() && content->is_string())
      completion.content = content->get<std::string>();
    else if (!completion.refused)
      throw AppleModelError::invalidResponse();
  } else if (!completion.refused) {
    throw AppleModelError::invalidResponse();
  }
  return completion;
}

// Counts the request in flight for its whole life, whatever way it ends.
class RequestBracket {
 public:
  // If beginRequest throws, the destructor does not run, so endRequest is not called without its
  // counterpart.
  explicit RequestBracket(models::LlamaServerSupervisor& supervisor) : supervisor_(supervisor) {
    supervisor_.beginRequest();
  }
  ~RequestBracket() { supervisor_.endRequest(); }

 private:
  models::LlamaServerSupervisor& supervisor_;
};

// The worker's body: blocking.
std::string reply(models::LlamaServerSupervisor& supervisor, const fs::path& model,
                  const std::string& body) {
  // At most two attempts, 0 and 1. Only a refusal leads to the second; a transport error or a bad
  // answer leaves the loop as an exception.
  for (int attempt = 0;; ++attempt) {
    // Opened before endpoint(), so the request already counts while the server is being looked up
    // or started. Each attempt has its own bracket, closed before the next begins.
    RequestBracket bracket(supervisor);
    models::LlamaServerEndpoint endpoint = supervisor.endpoint(model);
    Completion completion = parseCompletion(
        postJson(endpoint.chatCompletionsURL(), endpoint.authorizationHeader(), body));
    if (!completion.refused) return completion.content;
    // llama-server has no guardrails to relax: the second attempt asks again.
    if (attempt == 1) throw AppleModelError::refused();
  }
}

// A model server's reply: the same one retry after a refusal.
std::string serverReply(const std::string& url, const std::string& authorization,
                        const std::string& body, const HttpOptions& options) {
  for (int attempt = 0;; ++attempt) {
    Completion completion = parseCompletion(postJson(url, authorization, body, options));
    if (!completion.refused) return completion.content;
    if (attempt == 1) throw AppleModelError::refused();
  }
}

// Missing settings, an unset key and an empty value all come back as "", so callers must test for
// it.
std::string nonEmpty(const core::Settings* settings, const char* key) {
  if (!settings) return {};
  return settings->string(key).value_or("");
}

}  // namespace

// --- where things are -------------------------------------------------------

SystemModelEnvironment SystemModelEnvironment::application() {
  SystemModelEnvironment environment;
  environment.settings = &core::Settings::shared();
  environment.bundleDirectory = core::bundleDir();
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* path = std::getenv("PATH");
  environment.searchPath = path ? path : "";
  environment.storeRoot = models::ModelStoreLocation::resolve(std::nullopt).root;
  environment.physicalMemory = machineMemory();
  environment.serverStateDirectory = models::defaultLlamaServerStateDirectory();
  return environment;
}

models::ModelStore SystemModelEnvironment::store() const {
  return models::ModelStore(storeRoot, models::UsesRecording::store());
}

// In builds with test hooks, a catalog in the settings can replace the built-in list. Text that
// does not decode is logged and the normal list is used.
std::vector<models::LanguageModel> SystemModelEnvironment::builtInModels() const {
#ifdef QUORVEL_TEST_HOOKS
  if (settings) {
    if (auto text = settings->string(kTestBuiltInModels, kTestingGroup)) {
      try {
        std::vector<models::LanguageModel> list;
        for (const auto& entry : models::ModelCatalog::decode(*text).models) {
          models::LanguageModel model;
          model.id = entry.id;
          model.displayName = entry.id;
          model.license = entry.license;
          model.recommendedMemoryBytes = entry.minimumMemoryBytes;
          model.manifest = entry.manifest();
          list.push_back(std::move(model));
        }
        // An empty list is not accepted, because recommended() calls back() on the result.
        if (!list.empty()) return list;
      } catch (const std::exception& e) {
        core::logShell(core::LogLevel::warning, "replies",
                       std::string("ignoring the test model list: ") + e.what());
      }
    }
  }
#endif
  return models::LanguageModels::all();
}

// Takes the first model that fits, so the list's order decides. With 16 GB and models asking for
// 32, 12 and 8 GB in that order it returns the 12 GB one; with 4 GB none fits and the last is
// returned all the same.
models::LanguageModel SystemModelEnvironment::recommended() const {
  auto list = builtInModels();
  for (const auto& model : list)
    if (model.recommendedMemoryBytes <= physicalMemory) return model;
  return list.back();
}

// The bundled server comes first, then the search path, then the setting. A configured path that
// is not an executable file is passed over without an error.
std::optional<fs::path> SystemModelEnvironment::server() const {
  if (auto bundled = models::bundledLlamaServer(bundleDirectory)) return bundled;
  if (auto found = onSearchPath(searchPath, "llama-server")) return found;
  if (settings)
    if (auto configured = settings->string(kLlamaServer);
        configured && isExecutableFile(*configured))
      return fs::path(*configured);
  return std::nullopt;
}

// A configured file wins over the store, and one that does not exist is passed over. From the
// store the recommended model is preferred, then the first installed one in list order, even if it
// asks for more memory than the machine has.
std::optional<fs::path> SystemModelEnvironment::model() const {
  if (settings)
    if (auto configured = settings->string(kLocalModelFile);
        configured && isRegularFile(*configured))
      return fs::path(*configured);
  models::ModelStore shared = store();
  if (auto file = recommended().installedFile(shared)) return file;
  for (const auto& model : builtInModels())
    if (auto file = model.installedFile(shared)) return file;
  return std::nullopt;
}

bool SystemModelEnvironment::off() const {
  return settings && settings->boolean(kLocalReplies) == false;
}

// The locks are files in the store, so an install running in another process is noticed as well.
// Models outside builtInModels() are not looked at.
bool SystemModelEnvironment::installing() const {
  models::ModelStore shared = store();
  for (const auto& model : builtInModels())
    if (lockHeld(shared.lockURL(model.manifest.entryName()))) return true;
  return false;
}

models::DownloadConfiguration SystemModelEnvironment::downloadConfiguration() const {
  models::DownloadConfiguration configuration =
      models::DownloadConfiguration::defaultConfiguration();
#ifdef QUORVEL_TEST_HOOKS
  if (settings)
    if (auto ca = settings->string(kTestCaBundle, kTestingGroup)) configuration.caBundlePath = *ca;
#endif
  return configuration;
}

// Address and model name are needed together; with one of them empty there is no model server and
// the local way is used.
std::optional<SystemModelEnvironment::Server> SystemModelEnvironment::modelServer() const {
  Server server{nonEmpty(settings, kModelServerURL), nonEmpty(settings, kModelServerModel)};
  if (server.baseURL.empty() || server.model.empty()) return std::nullopt;
  return server;
}

HttpOptions SystemModelEnvironment::httpOptions() const {
  HttpOptions options;
  if (!settings) return options;
  if (auto ca = settings->string(kTestCaBundle, kTestingGroup)) options.caBundle = *ca;
  if (auto resolve = settings->string(kTestResolve, kTestingGroup)) {
    std::stringstream entries(*resolve);
    for (std::string entry; entries >> entry;) options.resolve.push_back(entry);
  }
  if (auto stall = settings->string(kTestStallSeconds, kTestingGroup)) {
    // Values below 1 become 1, so "0" gives one second. Text that is not a number throws and
    // leaves the default in place.
    try {
      options.stallSeconds = std::max(1L, std::stol(*stall));
    } catch (const std::exception&) {
    }
  }
  return options;
}

// Follows the order in which generate() chooses. The configured file is tested again here because
// model() does not tell where its path came from; once it is ruled out, a path from model() is one
// in the store. Neither off() nor the presence of a llama-server affects the answer.
std::string SystemModelEnvironment::way() const {
  if (modelServer()) return "server";
  if (settings)
    if (auto configured = settings->string(kLocalModelFile);
        configured && isRegularFile(*configured))
      return "file";
  if (model()) return "download";
  return {};
}

// --- the model ----------------------------------------------------------------

AppleModel::AppleModel(SystemModelEnvironment environment,
                       models::LlamaServerConfiguration configuration, ServerKeyStore* keys)
    : environment_(std::move(environment)), configuration_(std::move(configuration)), keys_(keys) {}

// The shared key store is fetched at first use, so a model that talks just to a local server does
// not touch it.
ServerKeyStore& AppleModel::keys() {
  if (!keys_) keys_ = &SecretServerKeyStore::shared();
  return *keys_;
}

namespace {
// Lets stopSharedServer() see whether a shared model exists without creating one, which calling
// shared() would do.
AppleModel* sharedModel = nullptr;  // main thread
}  // namespace

AppleModel& AppleModel::shared() {
  static AppleModel* model = [] {
    SystemModelEnvironment environment = SystemModelEnvironment::application();
    models::LlamaServerConfiguration configuration;
    configuration.stateDirectory = environment.serverStateDirectory;
    return new AppleModel(std::move(environment), std::move(configuration));
  }();  // lives for the process
  sharedModel = model;
  return *model;
}

void AppleModel::stopSharedServer(std::chrono::milliseconds limit) {
  // supervisor_ stays null until the first local generation, and then there is no server to stop.
  if (!sharedModel || !sharedModel->supervisor_) return;
  // The thread owns copies of the supervisor and the promise, so both stay valid if the wait below
  // gives up first. A future from a promise, unlike one from std::async, does not block in its
  // destructor, which would defeat the limit.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  try {
    std::thread([supervisor = sharedModel->supervisor_, stopped] {
      supervisor->shutdown();
      stopped->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread: the server still ends with the process
  }
  done.wait_for(limit);
}

// The order matters. Off beats everything, and a configured model server decides alone, by its
// address, without a request being sent. Locally a model file is of no use without a llama-server,
// and "downloading" is reported only while no model can be used yet.
std::string AppleModel::availability() {
  if (environment_.off()) return "off";
  if (auto server = environment_.modelServer())
    return ModelServer::refusal(server->baseURL) ? "unavailable" : "available";
  if (!environment_.server()) return "unavailable";
  if (environment_.model()) return "available";
  if (environment_.installing()) return "downloading";
  return "unavailable";
}

// promptOf(turns) must hold a value, which generate() checks first, as it is dereferenced here.
// Three turns give four messages: the instructions, the first two turns with their roles, and the
// prompt as the closing user message.
core::Json AppleModel::requestBody(const std::string& instructions, const Turns& turns,
                                   int maxResponseTokens) {
  core::Json messages = core::Json::array();
  messages.push_back({{"role", "system"}, {"content", instructions}});
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (size_t i = 0; i + 1 < turns.size(); ++i)
    messages.push_back(
        {{"role", isUserTurn(turns[i]) ? "user" : "assistant"}, {"content", textOf(turns[i])}});
  messages.push_back({{"role", "user"}, {"content", *promptOf(turns)}});
  return {{"messages", std::move(messages)},
          {"temperature", kTemperature},
          {"max_tokens", maxResponseTokens},
          {"stream", false}};
}

// Keeps one supervisor as long as the executable stays the same, so successive replies can share a
// server. The path can change between calls, for instance when a new entry on the search path is
// found. configuration_ is copied and stays a template without an executable set here.
std::shared_ptr<models::LlamaServerSupervisor> AppleModel::supervisorFor(
    const fs::path& executable) {
  if (!supervisor_ || supervisor_->configuration().executable != executable) {
    models::LlamaServerConfiguration configuration = configuration_;
    configuration.executable = executable;
    // A replaced supervisor goes when its last reply ends (its destructor
    // stops the server it owns).
    supervisor_ = std::make_shared<models::LlamaServerSupervisor>(std::move(configuration));
  }
  return supervisor_;
}

std::shared_ptr<models::LlamaServerSupervisor> AppleModel::supervisor() const {
  return supervisor_;
}

void AppleModel::generate(const std::string& instructions, const Turns& turns,
                          int maxResponseTokens, TextDone done) {
  if (!promptOf(turns)) return done(std::make_exception_ptr(AppleModelError::unavailable()));
  // When replies are off a configured server is skipped too, and the check further down then
  // reports unavailable.
  if (auto server = environment_.modelServer(); server && !environment_.off()) {
    // Judged before the key is read or anything is looked up or connected.
    if (ModelServer::refusal(server->baseURL))
      return done(std::make_exception_ptr(AppleModelError::unavailable()));
    core::Json body = requestBody(instructions, turns, maxResponseTokens);
    body["model"] = server->model;
    return generateWithServer(*server, std::move(body), std::move(done));
  }
  // Turned off, or nothing to run: what a system without its model reports.
  auto executable = environment_.server();
  auto model = environment_.model();
  if (environment_.off() || !executable || !model)
    return done(std::make_exception_ptr(AppleModelError::unavailable()));
  auto supervisor = supervisorFor(*executable);
  // The body is built before the work is handed over, so the worker uses its own copies and no
  // member of this object.
  std::string body = requestBody(instructions, turns, maxResponseTokens).dump();
  core::runInBackground(
      [supervisor, model = *model, body = std::move(body)] {
        return core::resultOf([&] { return reply(*supervisor, model, body); });
      },
      // Holding the supervisor here lets a replaced one go on the main thread.
      [supervisor, done = std::move(done)](TextResult result) { done(std::move(result)); });
}

// Two steps in sequence: the key is read first, and its callback starts the background request.
// The callbacks capture values, neither this nor the server reference, so they do not depend on
// either still existing. A missing key is treated as an empty one.
void AppleModel::generateWithServer(const SystemModelEnvironment::Server& server, core::Json body,
                                    TextDone done) {
  HttpOptions options = environment_.httpOptions();
  std::string url = ModelServer::join(server.baseURL, "chat/completions");
  keys().read(
      server.baseURL, [url = std::move(url), body = body.dump(), options = std::move(options),
                       done = std::move(done)](std::optional<std::string> key) mutable {
        core::runInBackground(
            [url = std::move(url), body = std::move(body), options = std::move(options),
             authorization = ModelServer::authorizationHeader(key.value_or(""))]() mutable {
              TextResult result =
                  core::resultOf([&] { return serverReply(url, authorization, body, options); });
              // The header contains the key, so its characters are overwritten once the reply is
              // in; the lambda is mutable for this.
              std::fill(authorization.begin(), authorization.end(), '\0');
              return result;
            },
            std::move(done));
      });
}

// --- HTTP ---------------------------------------------------------------------

namespace {

HttpAnswer perform(const std::string& url, const std::string& authorizationHeader,
                   const std::string* body, const HttpOptions& options) {
  core::HttpRequest request;
  request.url = url;
  request.headers.push_back("Content-Type: application/json");
  if (!authorizationHeader.empty()) request.headers.push_back(authorizationHeader);
  if (body) request.body = *body;
  request.options.protocols = "http,https";
  request.options.direct = true;  // a loopback server, whatever the environment says
  request.options.connectTimeout = std::chrono::seconds(options.connectTimeoutSeconds);
  request.options.stallTimeout = std::chrono::seconds(options.stallSeconds);
  request.options.caFile = options.caBundle;  // that bundle only
  request.options.resolve = options.resolve;
  core::HttpResponse response = core::sendHttp(request);
  // Throws only when no HTTP answer arrived. A status such as 404 is returned like any other, and
  // parseCompletion turns it into an error.
  if (!response.ok()) throw AppleModelError::transport(response.failure());
  return HttpAnswer{response.status, std::move(response.body)};
}

}  // namespace

HttpAnswer postJson(const std::string& url, const std::string& authorizationHeader,
                    const std::string& body, const HttpOptions& options) {
  return perform(url, authorizationHeader, &body, options);
}

HttpAnswer getJson(const std::string& url, const std::string& authorizationHeader,
                   const HttpOptions& options) {
  return perform(url, authorizationHeader, nullptr, options);
}

}  // namespace quorvel::replies
