// AppleModel: the system model. This platform has no built-in language model,
// so llama.cpp's llama-server stands in: the models package's supervisor runs a
// GGUF model of the built-in list from the shared store.
//
// Availability:
// - "off" when local replies are turned off in the settings file
//   ("localReplies" = false);
// - "available" when a llama-server program is found (the bundle's
//   Helpers/llama-server, else "llama-server" on PATH, else the settings
//   file's "llamaServer") and a model is: the settings file's "localModelFile"
//   when it names a regular file, else the built-in model recommended for this
//   machine's memory when installed, else any installed built-in model;
// - "downloading" while an installer holds a built-in model's entry lock;
// - "unavailable" otherwise.
//
// A reply: the instructions as the system message, earlier turns as user or
// assistant messages (only role "user" is the person), the last turn's text as
// the final user message; temperature 0.7 and the given token limit; the first
// choice's content, unchanged. Turned off or with nothing to run, a reply
// fails with "The local model isn’t ready." at once. A refusal (finish_reason "content_filter")
// is retried once. The HTTP request runs on a worker thread of its own, between the supervisor's
// beginRequest and endRequest; the result is posted back to the main thread. Nothing is cached
// between replies.
//
// A model server the person already runs (the settings file's
// "modelServerURL" and "modelServerModel", its key in the keyring) takes the
// place of llama-server when it is set: the same request with the server's
// model name, the same retry, the same texts. Its availability is "available"
// when the address may be used (see ModelServer.h), else "unavailable"; no
// request is made to find out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Reply.h"
#include "core/Settings.h"
#include "models/DownloadConfiguration.h"
#include "models/LlamaServerSupervisor.h"
#include "models/ModelCatalog.h"
#include "models/ModelStore.h"
#include "replies/ModelServer.h"
#include "replies/ServerKeyStore.h"
#include "replies/SystemModel.h"

namespace quorvel::replies {

// Where the system model's program and files are found.
struct SystemModelEnvironment {
  static constexpr const char* kLocalReplies = "localReplies";
  static constexpr const char* kLlamaServer = "llamaServer";
  static constexpr const char* kLocalModelFile = "localModelFile";
  static constexpr const char* kModelServerURL = "modelServerURL";
  static constexpr const char* kModelServerModel = "modelServerModel";
  // Read only by test builds (QUORVEL_TEST_HOOKS): a JSON list of models in
  // place of the built-in list, and the CA bundle their downloads trust.
  static constexpr const char* kTestingGroup = "Testing";
  static constexpr const char* kTestBuiltInModels = "builtInModels";
  static constexpr const char* kTestCaBundle = "caBundle";
  // libcurl resolve entries ("HOST:PORT:127.0.0.1", separated by spaces) for
  // model servers, and a shorter stall limit for their replies.
  static constexpr const char* kTestResolve = "resolve";
  static constexpr const char* kTestStallSeconds = "stallSeconds";
  // Uses of the stand-in's model are recorded under their own identifier, so
  // that removing the Gemma model (which releases everything this application
  // recorded) never collects it.
  static constexpr const char* kUsesIdentifier = "com.ostrevo.quorvel.system-model";

  core::Settings* settings = nullptr;
  std::filesystem::path bundleDirectory;
  std::string searchPath;  // PATH
  std::filesystem::path storeRoot;
  std::uint64_t physicalMemory = 0;
  std::filesystem::path serverStateDirectory;

  // This process: the settings file, the bundle, PATH, the resolved store,
  // the machine's memory, the supervisor's default state directory.
  static SystemModelEnvironment application();

  ostrevo::models::ModelStore store() const;
  std::vector<ostrevo::models::LanguageModel> builtInModels() const;
  // The first built-in model whose recommendation fits physicalMemory, else
  // the last one.
  ostrevo::models::LanguageModel recommended() const;
  std::optional<std::filesystem::path> server() const;
  std::optional<std::filesystem::path> model() const;
  bool off() const;
  // Whether some process holds a built-in model's entry lock.
  bool installing() const;
  ostrevo::models::DownloadConfiguration downloadConfiguration() const;

  struct Server {
    std::string baseURL;
    std::string model;
  };
  // Set when both settings are there and not empty.
  std::optional<Server> modelServer() const;
  HttpOptions httpOptions() const;
  // The way replies are set up: "server", "file" (localModelFile), "download"
  // (an installed built-in model), or empty for none.
  std::string way() const;
};

class AppleModel final : public SystemModel {
 public:
  static constexpr double kTemperature = 0.7;

  // configuration: everything but the executable, which is found per request.
  // keys: where a model server's key is read (the keyring when none is given).
  AppleModel(SystemModelEnvironment environment,
             ostrevo::models::LlamaServerConfiguration configuration,
             ServerKeyStore* keys = nullptr);
  static AppleModel& shared();
  // Stops the llama-server the shared model started, if it was ever made and
  // started one, waiting at most `limit` (a start in progress is waited
  // for). What is not done by then ends with the process: the server exits
  // when this process's end of its pipe closes. Main thread.
  static void stopSharedServer(std::chrono::milliseconds limit);

  std::string availability() override;
  void generate(const std::string& instructions, const Turns& turns, int maxResponseTokens,
                TextDone done) override;

  // The /v1/chat/completions body; turns must satisfy the preconditions.
  static core::Json requestBody(const std::string& instructions, const Turns& turns,
                                int maxResponseTokens);

  const SystemModelEnvironment& environment() const { return environment_; }
  // The supervisor of the last reply, if any.
  std::shared_ptr<ostrevo::models::LlamaServerSupervisor> supervisor() const;
  // The supervisor that runs this executable, made when there is none.
  std::shared_ptr<ostrevo::models::LlamaServerSupervisor> supervisorFor(
      const std::filesystem::path& executable);
  ServerKeyStore& keys();

 private:
  void generateWithServer(const SystemModelEnvironment::Server& server, core::Json body,
                          TextDone done);

  SystemModelEnvironment environment_;
  ostrevo::models::LlamaServerConfiguration configuration_;
  std::shared_ptr<ostrevo::models::LlamaServerSupervisor> supervisor_;  // main thread
  ServerKeyStore* keys_;
};

// One POST of a JSON body (or one GET) to a model server; the status and the
// body. Throws AppleModelError::transport when no HTTP answer arrives. An
// empty authorizationHeader sends none. Blocking.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
HttpAnswer postJson(const std::string& url, const std::string& authorizationHeader,
                    const std::string& body, const HttpOptions& options = {});
HttpAnswer getJson(const std::string& url, const std::string& authorizationHeader,
                   const HttpOptions& options = {});

}  // namespace quorvel::replies
