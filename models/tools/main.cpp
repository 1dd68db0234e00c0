// ostrevo-models: manage the shared model store from a shell or a script.
//
// Every command works on the store that ModelStoreLocation resolves (or on
// --root). Results go to stdout, one item per line (list --json: one JSON
// array); progress and errors go to stderr. Options may come anywhere; "--"
// ends them. Exit status (sysexits): 1 a store error (its description on
// stderr), 64 bad usage, 66 a named file cannot be read, 69 no llama-server
// could be started, 73 the store cannot be written, 77 no permission; an
// install or verify cancelled with Ctrl+C exits 130 and leaves what it fetched
// for the next run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandLine.h"
#include "models/FilePrimitives.h"
#include "models/LlamaServerSupervisor.h"
#include "models/ModelCatalog.h"
#include "models/ModelInstaller.h"
#include "models/ModelManifest.h"
#include "models/ModelStore.h"
#include "models/ModelStoreLocation.h"
#include "models/tools/ProgressDisplay.h"
#include "models/tools/ServeCommands.h"

namespace fs = std::filesystem;
using namespace ostrevo::models;

namespace {

constexpr const char* kProgram = "ostrevo-models";

using quorvel::core::CommandLine;
using quorvel::core::OptionDefinition;

const std::vector<OptionDefinition>& optionDefinitions() {
  static const std::vector<OptionDefinition> definitions = {
      {"root", 0, "DIR", "use the store at DIR"},
      {"cacert", 0, "FILE", "trust the certificate authorities in FILE for downloads"},
      {"builtin", 0, "ID", "name a built-in model instead of a MANIFEST.json"},
      {"json", 0, "", "list: print one JSON array"},
      {"memory", 0, "BYTES", "recommended: for this much memory instead of this machine's"},
      {"idle", 0, "SECONDS", "serve: stop after this long without requests"},
      {"show-key", 0, "", "serve: print the server's API key too"},
      {"server", 0, "PATH", "serve: the llama-server program to run"},
      quorvel::core::helpOption(),
      quorvel::core::versionOption(),
  };
  return definitions;
}

// The options each command takes besides the ones every command takes.
const std::map<std::string, std::set<std::string>>& commandOptions() {
  static const std::map<std::string, std::set<std::string>> options = {
      {"path", {}},
      {"list", {"json"}},
      {"install", {"builtin"}},
      {"installed", {"builtin"}},
      {"verify", {"builtin"}},
      {"uses", {"builtin"}},
      {"in-use", {}},
      {"discard-partial", {"builtin"}},
      {"gc", {}},
      {"catalog", {}},
      {"recommended", {"memory"}},
      {"serve", {"idle", "show-key", "server"}},
      {"stop", {}},
  };
  return options;
}

constexpr const char* kUsage =
    "Usage: ostrevo-models [OPTION]... COMMAND [ARG]...\n"
    "Manages the shared model store of Ostrevo's applications.\n"
    "Options may come anywhere; -- ends them.\n"
    "\n"
    "Commands:\n"
    "  path                                  the store's root (line 1) and how it was chosen (line "
    "2)\n"
    "  list [--json]                         installed entries, their sizes and the apps using "
    "them\n"
    "  install MANIFEST.json|--builtin ID    download, verify and install a model; prints its\n"
    "                                        entry directory, progress goes to stderr\n"
    "  installed MANIFEST.json|--builtin ID  print the entry directory; exit 1 when absent\n"
    "  verify MANIFEST.json|--builtin ID     hash every file of the installed entry\n"
    "  uses APP [MANIFEST.json|--builtin ID ...]\n"
    "                                        record exactly these models as used by APP\n"
    "  in-use                                entry names any app uses\n"
    "  discard-partial MANIFEST.json|--builtin ID\n"
    "                                        throw away a paused download\n"
    "  gc                                    remove what no app uses; prints what it removed\n"
    "  catalog FILE.json                     validate a model catalog and list its models\n"
    "  recommended [--memory BYTES]          the built-in model for this much memory\n"
    "  serve MODEL.gguf [--idle SECONDS] [--show-key] [--server PATH]\n"
    "                                        start or reuse the local llama-server, print its\n"
    "                                        endpoint as one JSON line, stay until Ctrl+C or idle\n"
    "  stop                                  stop the recorded llama-server\n"
    "\n"
    "install does not record uses: name the model with `uses APP ...` or the next gc removes it.\n";

// Thrown for a bad command line; main prints the text with the usage and exits 2. It does not
// derive from std::exception, so a handler for that type lets it pass.
struct UsageError {
  std::string text;
};

// A failure that names the file or directory the person gave; printed as it
// is, and the exit status says which kind of failure it was.
struct ToolError {
  std::string text;
  int status = 1;
};

// The status for a file the person named that could not be read.
int statusForReading(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return EX_NOPERM;
    default:
      return EX_NOINPUT;
  }
}

// Statuses for the store's own errors: what it could not write, or was not
// allowed to touch (its texts end in " (errno N)" where the system said why).
int statusForStoreError(const ModelStoreError& error) {
  if (error.kind() != ModelStoreError::Kind::unavailable) return 1;
  const std::string& text = error.payload();
  if (text.ends_with(" (errno " + std::to_string(EACCES) + ")") ||
      text.ends_with(" (errno " + std::to_string(EPERM) + ")"))
    return EX_NOPERM;
  for (const char* writing :
       {"cannot write ", "cannot create ", "cannot replace ", "cannot open lock ", "cannot lock ",
        "cannot move ", "cannot exclude "})
    if (text.starts_with(writing)) return EX_CANTCREAT;
  return 1;
}

int statusForServerError(const LlamaServerError& error) {
  return error.kind() == LlamaServerError::Kind::missingModel ? EX_NOINPUT : EX_UNAVAILABLE;
}

// The help: the commands, the options, the ids --builtin takes, the statuses.
void printHelp() {
  std::fputs(kUsage, stdout);
  std::fputs("A model that no app has named yet is kept for an hour after its install.\n", stdout);
  std::printf("\nOptions:\n%s", quorvel::core::formatOptions(optionDefinitions()).c_str());
  std::fputs("\nBuilt-in models (--builtin ID):\n", stdout);
  for (const auto& model : LanguageModels::all())
    std::printf("  %-36s  %s\n", model.id.c_str(), model.displayName.c_str());
  std::printf("\n%s",
              quorvel::core::formatExitStatus(
                  {
                      {0, "done"},
                      {1, "the store refused or failed the request, or the model is not installed"},
                      {EX_USAGE, "bad usage"},
                      {EX_NOINPUT, "a named manifest, catalog or model file cannot be read"},
                      {EX_UNAVAILABLE, "no llama-server could be started"},
                      {EX_CANTCREAT, "the store cannot be written"},
                      {EX_NOPERM, "no permission to read what was named, or the store"},
                      {130, "cancelled with Ctrl+C; the next run resumes"},
                  })
                  .c_str());
}

// Manifests and catalogs are small; a bigger file is not one of them.
constexpr std::int64_t kDocumentLimit = 64 << 20;

// The text of a manifest or catalog the person named. These live wherever
// the person keeps them, so links are followed as any command would.
std::string readDocument(const std::string& kind, const std::string& file) {
  const auto fail = [&](const std::string& why, int error = 0) -> ToolError {
    return {"cannot read " + kind + " " + file + ": " + why, statusForReading(error)};
  };
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw fail(std::strerror(errno), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(std::strerror(errno), errno);
  if (S_ISDIR(st.st_mode)) throw fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  if (st.st_size > kDocumentLimit)
    throw ToolError{"cannot read " + kind + " " + file + ": larger than 64 MiB"};
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::strerror(errno), errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return text;
}

// The JSON of a document, or where it stops being JSON.
nlohmann::json parseDocument(const std::string& file, const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts the characters read, the one that failed included.
    const size_t end = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    size_t line = 1, lineStart = 0;
    for (size_t k = 0; k < end; ++k) {
      if (text[k] == '\n') {
        ++line;
        lineStart = k + 1;
      }
    }
    throw ToolError{file + " is not valid JSON at line " + std::to_string(line) + ", column " +
                    std::to_string(end - lineStart + 1)};
  }
}

ModelManifest builtinManifest(const std::string& id) {
  for (const auto& model : LanguageModels::all())
    if (model.id == id) return model.manifest;
  std::string known;
  for (const auto& model : LanguageModels::all()) known += " " + model.id;
  throw UsageError{"no built-in model " + id + " (known:" + known + ")"};
}

ModelManifest manifestFromFile(const std::string& file) {
  return ModelManifest::fromJson(parseDocument(file, readDocument("manifest", file)));
}

// The one model a command names: MANIFEST.json (the operand after the
// command) or --builtin ID.
ModelManifest onlyManifest(const CommandLine& line) {
  const auto builtins = line.values("builtin");
  const size_t files = line.operands.size() - 1;
  if (files + builtins.size() == 0) throw UsageError{"expected MANIFEST.json or --builtin ID"};
  if (files + builtins.size() > 1)
    throw UsageError{files > 1 ? "unexpected argument " + line.operands[2]
                               : "name one model: MANIFEST.json or --builtin ID"};
  return builtins.empty() ? manifestFromFile(line.operands[1]) : builtinManifest(builtins[0]);
}

// Ctrl+C (and SIGTERM) request a stop instead of killing the process, so an
// install releases its lock and keeps its bytes; a second one ends it at once. The signals are
// taken by a thread of their own with sigwait; nothing runs in a signal handler.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Create the object before anything that starts threads: they inherit this mask, and a thread
    // with the signals unblocked could receive one and end the process by its default action.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    // Started in the constructor body, when set_, source_ and done_ are all initialised, because
    // the thread uses them at once.
    thread_ = std::thread([this] {
      const timespec tick{0, 200 * 1000 * 1000};
      while (!done_) {
        // A timeout and an interrupted wait both return -1; either way the loop looks at done_
        // again, at the latest after 200 ms.
        if (sigtimedwait(&set_, nullptr, &tick) <= 0) continue;
        // A second signal means "now": the lock dies with the process and
        // the partial download stays for the next run.
        if (source_.stop_requested()) {
          // _exit runs no destructors and flushes no stdio buffers, so the text goes out through
          // write.
          static const char text[] = "Stopped.\n";
          (void)!::write(STDERR_FILENO, text, sizeof text - 1);
          ::_exit(130);
        }
        source_.request_stop();
      }
    });
  }
  ~StopOnSignals() {
    // The join may take up to one 200 ms tick. It has to come before the members go, since the
    // thread reads them, and destroying a joinable std::thread would call std::terminate.
    done_ = true;
    thread_.join();
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  sigset_t set_;
  std::stop_source source_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// app -> the entry names its uses record lists, for `list`. modelsInUse has
// already refused foreign or malformed records by the time this runs.
std::map<std::string, std::set<std::string>> appsByEntry(const ModelStore& store) {
  // Inverts the records: app "a" listing x and y, and app "b" listing x, give x -> {a, b} and y ->
  // {a}. The sets drop duplicates and keep the apps in sorted order.
  std::map<std::string, std::set<std::string>> result;
  const auto st = statBelow(store.root(), ".uses");
  // With no .uses directory the map is empty, and the listing shows each entry as unused.
  if (!st || !S_ISDIR(st->st_mode)) return result;
  for (const auto& name : listDirectory(store.usesDirectory())) {
    if (name.empty() || name[0] == '.') continue;
    const auto data = readSmallFile(store.usesDirectory() / name, ModelStore::recordLimit);
    if (!data) continue;
    // With exceptions turned off, bad JSON gives a discarded value; is_object() is false for it,
    // so the record is skipped.
    const auto record = nlohmann::json::parse(*data, nullptr, false);
    if (!record.is_object() || !record.contains("app") || !record["app"].is_string() ||
        !record.contains("models") || !record["models"].is_array())
      continue;
    for (const auto& entry : record["models"])
      if (entry.is_string())
        result[entry.get<std::string>()].insert(record["app"].get<std::string>());
  }
  return result;
}

// Adds up the apparent lengths (st_size) of regular files, not the blocks they occupy. A file that
// can't be statted after the listing counts as nothing.
std::int64_t sizeOfTree(const fs::path& dir) {
  std::int64_t total = 0;
  for (const auto& [relative, type] : listFiles(dir)) {
    if (type != S_IFREG) continue;
    if (const auto st = statBelow(dir, relative)) total += st->st_size;
  }
  return total;
}

int commandList(const ModelStore& store, bool json) {
  // The root is where the store starts, so a link to it is followed. A store
  // that does not exist yet has nothing in it; one that cannot be read is an
  // error, not an empty store.
  const FileDescriptor rootDir(::open(store.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootDir && errno == ENOENT) {
    if (json) std::printf("[]\n");
    return 0;
  }
  if (!rootDir) {
    const int error = errno;
    throw ToolError{"cannot read store " + store.root().string() + ": " + std::strerror(error),
                    error == EACCES || error == EPERM ? EX_NOPERM : 1};
  }
  store.modelsInUse();  // refuses a damaged .uses directory before anything is listed
  const auto users = appsByEntry(store);
  nlohmann::json items = nlohmann::json::array();
  auto names = listDirectory(store.root());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!isEntryName(name)) continue;
    std::optional<ModelManifest> record;
    try {
      record = store.readEntryRecord(name);
    } catch (const ModelStoreError&) {
    }
    const bool installed = record && record->entryName() == name && store.installedEntry(*record);
    std::vector<std::string> apps;
    if (auto it = users.find(name); it != users.end())
      apps.assign(it->second.begin(), it->second.end());
    const std::int64_t bytes = installed ? record->totalBytes() : sizeOfTree(store.root() / name);
    if (json) {
      items.push_back({{"name", name},
                       {"bytes", bytes},
                       {"state", installed ? "installed" : "damaged"},
                       {"apps", apps}});
      continue;
    }
    std::string joined;
    for (const auto& app : apps) joined += (joined.empty() ? "" : ",") + app;
    std::printf("%s\t%lld\t%s\t%s%s\n", name.c_str(), static_cast<long long>(bytes),
                tool::ProgressDisplay::humanBytes(bytes).c_str(),
                joined.empty() ? "unused" : joined.c_str(),
                installed ? "" : "\t(damaged: not installed)");
  }
  const auto partial = statBelow(store.root(), ".partial");
  if (partial && S_ISDIR(partial->st_mode)) {
    auto partials = listDirectory(store.partialRoot());
    std::sort(partials.begin(), partials.end());
    for (const auto& name : partials) {
      if (!isEntryName(name)) continue;
      const auto bytes = sizeOfTree(store.partialRoot() / name);
      if (json) {
        items.push_back({{"name", name},
                         {"bytes", bytes},
                         {"state", "partial"},
                         {"apps", nlohmann::json::array()}});
        continue;
      }
      std::printf("%s\t%lld\t%s\tpartial download\n", name.c_str(), static_cast<long long>(bytes),
                  tool::ProgressDisplay::humanBytes(bytes).c_str());
    }
  }
  if (json) std::printf("%s\n", items.dump().c_str());
  return 0;
}

// The llama-server commands need no store.
int runServerCommand(const std::string& command, const CommandLine& line) {
  try {
    if (command == "stop") {
      if (line.operands.size() != 1) throw UsageError{"stop takes no arguments"};
      return tool::commandStop();
    }
    if (line.operands.size() < 2) throw UsageError{"serve needs a MODEL file"};
    if (line.operands.size() > 2) throw UsageError{"unexpected argument " + line.operands[2]};
    tool::ServeOptions options;
    options.model = fs::absolute(line.operands[1]);
    options.idle = line.value("idle");
    if (auto server = line.value("server")) options.server = fs::absolute(*server);
    options.showKey = line.has("show-key");
    return tool::commandServe(options);
  } catch (const std::invalid_argument& e) {
    throw UsageError{e.what()};
  }
}

// One line on standard output for each text; the command's status, 0.
template <typename Texts>
int printLines(const Texts& texts) {
  for (const auto& text : texts) std::printf("%s\n", text.c_str());
  return 0;
}

void expectNoMoreOperands(const CommandLine& line, size_t count, const std::string& complaint) {
  if (line.operands.size() != count) throw UsageError{complaint};
}

int run(const std::vector<std::string>& argv) {
  CommandLine line;
  try {
    line = quorvel::core::parseCommandLine(optionDefinitions(), argv);
  } catch (const quorvel::core::UsageError& e) {
    throw UsageError{e.what()};
  }
  if (line.has("help")) {
    printHelp();
    return 0;
  }
  if (line.has("version")) {
    std::printf("%s %s\n", kProgram, OSTREVO_MODELS_VERSION);
    return 0;
  }
  std::optional<fs::path> rootOverride;
  if (auto root = line.value("root")) rootOverride = fs::absolute(*root);
  DownloadConfiguration configuration = DownloadConfiguration::defaultConfiguration();
  if (auto cacert = line.value("cacert"))
    configuration.caBundlePath = fs::absolute(*cacert).string();

  if (line.operands.empty()) throw UsageError{"no command"};
  const std::string command = line.operands[0];
  const auto allowed = commandOptions().find(command);
  if (allowed == commandOptions().end()) throw UsageError{"unknown command " + command};
  for (const auto& use : line.options)
    if (use.name != "root" && use.name != "cacert" && !allowed->second.count(use.name))
      throw UsageError{"--" + use.name + " is not an option of " + command};

  if (command == "serve" || command == "stop") return runServerCommand(command, line);
  const auto location = ModelStoreLocation::resolve(rootOverride);
  const ModelStore store(location.root);

  if (command == "path") {
    expectNoMoreOperands(line, 1, "path takes no arguments");
    std::printf("%s\n%s\n", store.root().c_str(),
                std::string(ModelStoreLocation::rawValue(location.kind)).c_str());
    return 0;
  }
  if (command == "list") {
    expectNoMoreOperands(line, 1, "list takes no arguments");
    return commandList(store, line.has("json"));
  }
  if (command == "install") {
    const auto manifest = onlyManifest(line);
    StopOnSignals signals;
    // Progress on stderr: stdout carries the result alone.
    tool::ProgressDisplay display(stderr, ::isatty(STDERR_FILENO) == 1);
    ModelInstaller installer(store, manifest, configuration,
                             [&](const ModelInstaller::Phase& p) { display.show(p); });
    try {
      installer.install(signals.token());
    } catch (...) {
      display.finish();
      throw;
    }
    if (auto entry = store.installedEntry(manifest)) std::printf("%s\n", entry->c_str());
    return 0;
  }
  if (command == "installed") {
    const auto manifest = onlyManifest(line);
    if (auto entry = store.installedEntry(manifest)) {
      std::printf("%s\n", entry->c_str());
      return 0;
    }
    std::fprintf(stderr, "%s is not installed\n", manifest.entryName().c_str());
    return 1;
  }
  if (command == "verify") {
    const auto manifest = onlyManifest(line);
    StopOnSignals signals;
    if (auto entry = store.verifiedEntry(manifest, signals.token())) {
      std::printf("%s\n", entry->c_str());
      return 0;
    }
    std::fprintf(stderr, "%s is not installed\n", manifest.entryName().c_str());
    return 1;
  }
  if (command == "uses") {
    if (line.operands.size() < 2) throw UsageError{"uses needs an APP"};
    const std::string app = line.operands[1];
    std::vector<ModelManifest> models;
    for (size_t k = 2; k < line.operands.size(); ++k)
      models.push_back(manifestFromFile(line.operands[k]));
    for (const auto& id : line.values("builtin")) models.push_back(builtinManifest(id));
    store.recordUses(app, models);
    return 0;
  }
  if (command == "in-use") {
    expectNoMoreOperands(line, 1, "in-use takes no arguments");
    return printLines(store.modelsInUse());
  }
  if (command == "discard-partial") {
    const auto manifest = onlyManifest(line);
    std::printf("%s\n", store.discardPartial(manifest) ? "discarded" : "no partial download");
    return 0;
  }
  if (command == "gc") {
    expectNoMoreOperands(line, 1, "gc takes no arguments");
    return printLines(store.collectGarbage());
  }
  if (command == "catalog") {
    expectNoMoreOperands(line, 2, "catalog needs exactly one FILE.json");
    const std::string& file = line.operands[1];
    const std::string text = readDocument("catalog", file);
    parseDocument(file, text);  // names the place where it stops being JSON
    const auto catalog = ModelCatalog::decode(text);
    for (const auto& entry : catalog.models) {
      const auto manifest = entry.manifest();
      const bool installed = store.installedEntry(manifest).has_value();
      std::printf("%s\t%s\t%s\t%zu files\t%s%s\n", entry.id.c_str(),
                  std::string(ModelCatalog::rawValue(entry.runtime)).c_str(),
                  manifest.entryName().c_str(), entry.files.size(),
                  tool::ProgressDisplay::humanBytes(manifest.totalBytes()).c_str(),
                  installed ? "\tinstalled" : "");
    }
    return 0;
  }
  // recommended
  expectNoMoreOperands(line, 1, "recommended takes no arguments but --memory BYTES");
  std::uint64_t memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (auto text = line.value("memory")) {
    if (text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
        text->size() > 20)
      throw UsageError{"--memory needs a byte count"};
    errno = 0;
    const unsigned long long parsed = std::strtoull(text->c_str(), nullptr, 10);
    if (errno == ERANGE) throw UsageError{"--memory needs a byte count"};
    memory = parsed;
  }
  const auto& model = LanguageModels::recommended(memory);
  std::printf("%s\t%s\n", model.id.c_str(), model.displayName.c_str());
  return 0;
}

// The message on standard error, one line; then the status to exit with.
int failWith(const char* message, int status) {
  std::fprintf(stderr, "%s\n", message);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run({argv + 1, argv + argc});
  } catch (const UsageError& e) {
    return quorvel::core::usageFailure(kProgram, e.text);
  } catch (const ToolError& e) {
    return failWith(e.text.c_str(), e.status);
  } catch (const CancellationError&) {
    return failWith("Cancelled. Run the same command again to resume.", 130);
  } catch (const LlamaServerError& e) {
    return failWith(e.what(), statusForServerError(e));
  } catch (const ModelStoreError& e) {
    return failWith(e.what(), statusForStoreError(e));
  } catch (const std::exception& e) {
    return failWith(e.what(), 1);
  }
}
