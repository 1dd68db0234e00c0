/*
 * Turns the page's setup actions into calls on the model, the installer and the key store, and
 * answers with a JSON picture of where things stand. handle() picks the action. Quick ones are
 * answered before it returns, while those that load a model file, ask a server or wait for the
 * keyring or the chooser carry the Reply along and answer later on. A file or server choice is
 * saved only once its checks have passed; then onChange runs and setup() builds the answer afresh
 * from the current state. Pending callbacks hold `this`, so the object has to outlive them.
 */
#include "replies/SystemModelSetup.h"

#include <fcntl.h>
#include <glib/gi18n.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Background.h"
#include "replies/ModelServer.h"
#include "replies/ReplyErrors.h"

namespace quorvel::replies {
namespace {

namespace fs = std::filesystem;
using Env = SystemModelEnvironment;

// A missing member and one of another type both give null, so {"path": 7} is treated like no path.
// The pointer leads into message, which is why callers copy the string before any work that
// outlasts the call.
const core::Json* stringField(const core::Json& message, const char* key) {
  auto found = message.find(key);
  return found != message.end() && found->is_string() ? &*found : nullptr;
}

// Runs work on a worker thread and answers reply on the main thread: with
// answer(result) when work returns, with the error's text when it throws.
template <typename Work, typename Answer>
void offMainThread(core::Reply reply, Work work, Answer answer) {
  core::runInBackground(
      [work = std::move(work)]() mutable { return core::resultOf(work); },
      [reply = std::move(reply), answer = std::move(answer)](auto result) mutable {
        // The result holds either the work's value, at index 0, or the exception it threw, so an
        // error on the worker becomes a rejection here instead of escaping the thread.
        if (auto* error = std::get_if<std::exception_ptr>(&result))
          return reply.reject(errorText(*error, N_("That didn’t work.")));
        answer(std::move(std::get<0>(result)), reply);
      });
}

}  // namespace

SystemModelSetup::SystemModelSetup(AppleModel& model, SystemModelInstall& install,
                                   ServerKeyStore& keys, ChooseFile chooseFile)
    : chooseFile(std::move(chooseFile)), model_(model), install_(install), keys_(keys) {}

SystemModelSetup& SystemModelSetup::shared() {
  static SystemModelSetup* setup =
      new SystemModelSetup(AppleModel::shared(), SystemModelInstall::shared(),
                           SecretServerKeyStore::shared());  // lives for the process
  return *setup;
}

std::optional<std::string> SystemModelSetup::fileProblem(const std::string& path) {
  // A relative path would depend on the working directory, so it is refused before the disk is
  // touched.
  if (path.empty() || path.front() != '/') return N_("Give the model file’s full path.");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "That file can’t be opened: " + std::string(std::strerror(errno)) + ".";
  struct stat info {};
  char magic[4] = {};
  // fstat looks at the descriptor already open, so type and contents are judged on the same file.
  // A directory opens read-only without an error and is caught here.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // A file shorter than four bytes gives a short read and counts as not GGUF. The bytes are
  // compared as a view of length 4 because magic has no terminating zero.
  const bool gguf = regular && ::read(fd, magic, 4) == 4 && std::string_view(magic, 4) == "GGUF";
  ::close(fd);
  if (!regular) return N_("That isn’t a file.");
  if (!gguf) return N_("That file isn’t a GGUF model.");
  return std::nullopt;
}

core::Json SystemModelSetup::setup() {
  const Env& env = model_.environment();
  core::Json out = core::Json::object();
  const std::string way = env.way();
  const std::string word = model_.availability();
  if (!way.empty()) out["way"] = way;
  out["availability"] = word;
  const bool program = env.server().has_value();
  out["program"] = program;
  if (auto server = env.modelServer())
    out["server"] = {{"baseURL", server->baseURL}, {"model", server->model}};
  if (env.settings)
    if (auto file = env.settings->string(Env::kLocalModelFile)) out["file"] = *file;
  out["download"] = install_.status();

  // Only the first reason that applies is told. Without a llama-server program, for example, a
  // vanished model file goes unmentioned, since the program is needed before any file can run.
  std::optional<std::string> reason;
  if (word == "off") {
    reason = "Replies are turned off (localReplies in the settings file).";
  } else if (word == "downloading") {
    reason = "The model is still downloading.";
  } else if (word != "available") {
    if (auto server = env.modelServer(); server && ModelServer::refusal(server->baseURL))
      reason = *ModelServer::refusal(server->baseURL);
    else if (!program)
      reason =
          "No llama-server program was found to run a model file. Use a model server you "
          "already run, or install llama-server.";
    else if (env.settings && env.settings->string(Env::kLocalModelFile))
      reason = "The chosen model file is gone. Choose it again, or another way.";
    else
      reason =
          "No model is set up yet. Choose a model file, download a built-in model, or use a "
          "model server you already run.";
  }
  if (reason) out["reason"] = *reason;
  return out;
}

// The reply is moved only inside a branch that knows the action, so a false return leaves it
// usable for the caller. True means the action was recognised, even when it was rejected or will
// be answered later.
bool SystemModelSetup::handle(const std::string& action, const core::Json& message,
                              core::Reply& reply) {
  if (action == "system") {
    reply.resolve(setup());
  } else if (action == "useModelFile") {
    const core::Json* path = stringField(message, "path");
    if (!path) {
      reply.reject(N_("Give the model file’s full path."));
    } else {
      useModelFile(path->get<std::string>(), std::move(reply));
    }
  } else if (action == "chooseModelFile") {
    if (!chooseFile) {
      reply.reject("There is no file chooser here.");
    } else {
      // std::function may copy its target, so the Reply sits behind a shared pointer and every
      // copy of the callback answers the same one.
      auto pending = std::make_shared<core::Reply>(std::move(reply));
      chooseFile([this, pending](std::optional<std::string> path) {
        if (!path) {
          core::Json answer = setup();
          // Cancelling is no error: the page gets the ordinary setup with a mark added.
          answer["cancelled"] = true;
          return pending->resolve(std::move(answer));
        }
        useModelFile(*path, std::move(*pending));
      });
    }
  } else if (action == "useServer") {
    useServer(message, std::move(reply));
  } else if (action == "serverModels") {
    serverModels(message, std::move(reply));
  } else if (action == "installPlan" || action == "installSystem") {
    // Without a string "model" the id stays empty, and the installer falls back to its own choice.
    std::optional<std::string> id;
    if (const core::Json* model = stringField(message, "model")) id = model->get<std::string>();
    try {
      if (action == "installPlan") {
        reply.resolve(install_.plan(id));
        return true;
      }
      // No finished callback is passed: the reply tells only how the install began, and the page
      // follows the rest through the status.
      install_.start({}, id);
    } catch (const std::invalid_argument& e) {
      reply.reject(e.what());
      return true;
    }
    core::Json status = install_.status();
    // Refused before a byte (too little space): the page shows why.
    if (status.value("state", "") == "failed") {
      reply.reject(status["error"].get<std::string>());
      return true;
    }
    reply.resolve(std::move(status));
  } else if (action == "pauseSystem") {
    install_.pause();
    reply.resolve(install_.status());
  } else if (action == "cancelSystem") {
    install_.cancel();
    reply.resolve(install_.status());
  } else if (action == "discardSystem") {
    try {
      // The returned bool is dropped, so having no partial download is answered with the status,
      // like a successful discard.
      install_.discard();
      reply.resolve(install_.status());
    } catch (const std::exception& e) {
      reply.reject(e.what());
    }
  } else {
    return false;
  }
  return true;
}

void SystemModelSetup::useModelFile(const std::string& path, core::Reply reply) {
  if (auto problem = fileProblem(path)) return reply.reject(*problem);
  auto executable = model_.environment().server();
  if (!executable)
    return reply.reject(
        N_("No llama-server program was found to run the model file. Use a model server you "
           "already run, or install llama-server."));
  // Fetched on the main thread and captured by value, so the worker never reaches through `this`
  // to the model.
  auto supervisor = model_.supervisorFor(*executable);
  offMainThread(
      std::move(reply),
      [supervisor, path] {
        // Loading it is the only real check: a damaged file fails here with
        // the server's own words.
        supervisor->endpoint(fs::path(path));
        // The answer callback takes the work's result as its first argument; this bool only
        // signals that loading did not throw.
        return true;
      },
      [this, path](bool, core::Reply& pending) {
        core::Settings* settings = model_.environment().settings;
        // The file is saved before the server settings are removed, so when saving fails the
        // earlier server choice is still in place.
        if (!settings || !settings->setString(Env::kLocalModelFile, path))
          return pending.reject(N_("The choice couldn’t be saved in the settings file."));
        settings->remove(Env::kModelServerURL);
        settings->remove(Env::kModelServerModel);
        if (onChange) onChange();
        pending.resolve(setup());
      });
}

void SystemModelSetup::useServer(const core::Json& message, core::Reply reply) {
  const core::Json* base = stringField(message, "baseURL");
  const core::Json* name = stringField(message, "model");
  if (!base || base->get_ref<const std::string&>().empty())
    return reply.reject("Give the server’s address, such as http://127.0.0.1:8080/v1.");
  // Checked before the model name and before the key is stored, so a refused address never gets a
  // key kept for it.
  if (auto why = ModelServer::refusal(base->get<std::string>())) return reply.reject(*why);
  if (!name || name->get_ref<const std::string&>().empty())
    return reply.reject("Choose one of the server’s models.");
  const std::string baseURL = base->get<std::string>(), model = name->get<std::string>();
  // Copies both strings, because message may be gone by the time the keyring answers.
  auto save = [this, baseURL, model](core::Reply& pending) {
    core::Settings* settings = model_.environment().settings;
    if (!settings || !settings->setString(Env::kModelServerURL, baseURL) ||
        !settings->setString(Env::kModelServerModel, model))
      return pending.reject(N_("The choice couldn’t be saved in the settings file."));
    if (onChange) onChange();
    pending.resolve(setup());
  };
  const core::Json* key = stringField(message, "apiKey");
  if (!key) return save(reply);
  auto pending = std::make_shared<core::Reply>(std::move(reply));
  // The key goes first: if the keyring refuses it, the settings keep the earlier choice rather
  // than name a server whose key is missing.
  keys_.store(baseURL, key->get<std::string>(), [pending, save](bool ok) {
    if (!ok) return pending->reject("The key couldn’t be kept in the keyring.");
    save(*pending);
  });
}

void SystemModelSetup::serverModels(const core::Json& message, core::Reply reply) {
  const core::Json* base = stringField(message, "baseURL");
  if (!base) return reply.reject("Give the server’s address, such as http://127.0.0.1:8080/v1.");
  const std::string baseURL = base->get<std::string>();
  if (auto why = ModelServer::refusal(baseURL)) return reply.reject(*why);
  // Taken here on the main thread and copied into the worker, which then needs nothing from
  // model_.
  HttpOptions options = model_.environment().httpOptions();
  auto list = [baseURL, options](core::Reply pending, std::string key) {
    offMainThread(
        std::move(pending),
        [baseURL, options, key] { return ModelServer::listModels(baseURL, key, options); },
        [](std::vector<std::string> ids, core::Reply& answer) { answer.resolve(ids); });
  };
  if (const core::Json* key = stringField(message, "apiKey"))
    return list(std::move(reply), key->get<std::string>());
  auto pending = std::make_shared<core::Reply>(std::move(reply));
  keys_.read(baseURL, [pending, list](std::optional<std::string> key) {
    // With no key kept, the list is asked for with an empty one, so servers that need no key can
    // still answer.
    list(std::move(*pending), key.value_or(""));
  });
}

}  // namespace quorvel::replies
