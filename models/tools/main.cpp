// ostrevo-models: manage the shared model store from a shell or a script.
//
// Every command works on the store that ModelStoreLocation resolves (or on
// --root). Results go to stdout, one item per line; errors print the error's
// description on stderr and exit 1; bad usage exits 2; an install or verify
// cancelled with Ctrl+C exits 130 and leaves what it fetched for the next run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "models/FilePrimitives.h"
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

constexpr const char* kUsage =
    "usage: ostrevo-models [--root DIR] [--cacert FILE] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  path                                  the store's root (line 1) and how it was chosen (line "
    "2)\n"
    "  list                                  installed entries, their sizes and the apps using "
    "them\n"
    "  install MANIFEST.json|--builtin ID    download, verify and install a model\n"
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

// Manifests and catalogs are small; a bigger file is not one of them.
constexpr std::int64_t kDocumentLimit = 64 << 20;

// Both errors name only the last path component. A file of exactly 67,108,864 bytes (64 << 20)
// still passes the size check.
std::string readDocument(const std::string& file) {
  auto data = readSmallFile(file, kDocumentLimit);
  if (!data)
    throw ModelStoreError::unavailable("cannot read " + fs::path(file).filename().string());
  if (static_cast<std::int64_t>(data->size()) > kDocumentLimit)
    throw ModelStoreError::unavailable(fs::path(file).filename().string() + " is too large");
  return *data;
}

// Takes MANIFEST.json or --builtin ID from args at i; advances i.
ModelManifest takeManifest(const std::vector<std::string>& args, size_t& i) {
  // i moves by two for --builtin ID and by one for a file, so a caller can loop over several
  // manifests or check that nothing is left.
  if (i >= args.size()) throw UsageError{"expected MANIFEST.json or --builtin ID"};
  if (args[i] == "--builtin") {
    if (i + 1 >= args.size()) throw UsageError{"--builtin needs an ID"};
    const std::string id = args[i + 1];
    i += 2;
    for (const auto& model : LanguageModels::all())
      if (model.id == id) return model.manifest;
    std::string known;
    for (const auto& model : LanguageModels::all()) known += " " + model.id;
    throw UsageError{"no built-in model " + id + " (known:" + known + ")"};
  }
  const std::string file = args[i++];
  // Malformed JSON throws a std::exception here, so it exits 1 like other failures, not 2 like bad
  // usage.
  return ModelManifest::fromJson(nlohmann::json::parse(readDocument(file)));
}

// For commands that take a single manifest. i is a copy, so the caller's index does not move;
// "a.json b.json" fails with "unexpected argument b.json".
ModelManifest onlyManifest(const std::vector<std::string>& args, size_t i) {
  auto manifest = takeManifest(args, i);
  if (i != args.size()) throw UsageError{"unexpected argument " + args[i]};
  return manifest;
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

int commandList(const ModelStore& store) {
  const auto rootStat = statBelow(store.root().parent_path(), store.root().filename().string());
  // A store that was never created is an empty list with exit 0, not an error.
  if (!rootStat || !S_ISDIR(rootStat->st_mode)) return 0;
  store.modelsInUse();  // refuses a damaged .uses directory before anything is listed
  const auto users = appsByEntry(store);
  auto names = listDirectory(store.root());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!isEntryName(name)) continue;
    std::optional<ModelManifest> record;
    // An unreadable record must not end the listing: record stays empty and the entry is shown as
    // damaged.
    try {
      record = store.readEntryRecord(name);
    } catch (const ModelStoreError&) {
    }
    // Three things must hold: the record was read, the name computed from it matches the
    // directory, and the store accepts the entry as installed. A directory renamed by hand fails
    // the second.
    const bool installed = record && record->entryName() == name && store.installedEntry(*record);
    std::string apps;
    if (auto it = users.find(name); it != users.end())
      for (const auto& app : it->second) apps += (apps.empty() ? "" : ",") + app;
    // An installed entry takes its size from its manifest without walking the files; a damaged one
    // is measured on disk, since its record may be missing or wrong.
    const std::int64_t bytes = installed ? record->totalBytes() : sizeOfTree(store.root() / name);
    // Tab-separated for scripts: name, exact bytes, readable size, then the apps joined by commas
    // or "unused". A damaged entry gets one more field.
    std::printf("%s\t%lld\t%s\t%s%s\n", name.c_str(), static_cast<long long>(bytes),
                tool::ProgressDisplay::humanBytes(bytes).c_str(),
                apps.empty() ? "unused" : apps.c_str(),
                installed ? "" : "\t(damaged: not installed)");
  }
  const auto partial = statBelow(store.root(), ".partial");
  if (partial && S_ISDIR(partial->st_mode)) {
    auto partials = listDirectory(store.partialRoot());
    std::sort(partials.begin(), partials.end());
    for (const auto& name : partials) {
      // Other names in the directory are passed over silently, as in the loop above.
      if (!isEntryName(name)) continue;
      const auto bytes = sizeOfTree(store.partialRoot() / name);
      std::printf("%s\t%lld\t%s\tpartial download\n", name.c_str(), static_cast<long long>(bytes),
                  tool::ProgressDisplay::humanBytes(bytes).c_str());
    }
  }
  return 0;
}

// The llama-server commands need no store.
int runServerCommand(const std::string& command, const std::vector<std::string>& argv, size_t i) {
  try {
    // Any std::invalid_argument that leaves either command counts as bad usage, wherever it was
    // thrown.
    return command == "serve" ? tool::commandServe(argv, i) : tool::commandStop(argv, i);
  } catch (const std::invalid_argument& e) {
    throw UsageError{e.what()};
  }
}

int run(const std::vector<std::string>& argv) {
  std::optional<fs::path> rootOverride;
  DownloadConfiguration configuration = DownloadConfiguration::defaultConfiguration();
  size_t i = 0;
  // Global options count only ahead of the command: the first other word ends the loop, and what
  // follows belongs to that command. A repeated option takes its last value.
  for (; i < argv.size(); ++i) {
    const auto& a = argv[i];
    if (a == "--root" || a == "--cacert") {
      if (i + 1 >= argv.size()) throw UsageError{a + " needs a value"};
      if (a == "--root")
        rootOverride = fs::absolute(argv[++i]);
      else
        configuration.caBundlePath = fs::absolute(argv[++i]).string();
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      break;
    }
  }
  if (i >= argv.size()) throw UsageError{"no command"};
  const std::string command = argv[i++];
  // Dispatched before the store location is resolved, so a problem with the store can't stop these
  // two; --root and --cacert have no effect on them.
  if (command == "serve" || command == "stop") return runServerCommand(command, argv, i);
  const auto location = ModelStoreLocation::resolve(rootOverride);
  const ModelStore store(location.root);

  if (command == "path") {
    if (i != argv.size()) throw UsageError{"path takes no arguments"};
    std::printf("%s\n%s\n", store.root().c_str(),
                std::string(ModelStoreLocation::rawValue(location.kind)).c_str());
    return 0;
  }
  if (command == "list") {
    if (i != argv.size()) throw UsageError{"list takes no arguments"};
    return commandList(store);
  }
  if (command == "install") {
    const auto manifest = onlyManifest(argv, i);
    // Built after the manifest is read and before the installer, so the installer's work runs with
    // the signals already blocked.
    StopOnSignals signals;
    // Declared ahead of the installer, whose callback holds a reference to it, so it is destroyed
    // later. Only a real terminal gets the redrawn bar.
    tool::ProgressDisplay display(stdout, ::isatty(STDOUT_FILENO) == 1);
    ModelInstaller installer(store, manifest, configuration,
                             [&](const ModelInstaller::Phase& p) { display.show(p); });
    try {
      installer.install(signals.token());
    } catch (...) {
      // Closes an open bar so that the error text printed by main starts on a line of its own; the
      // rethrow keeps the exception that decides the exit code.
      display.finish();
      throw;
    }
    return 0;
  }
  if (command == "installed") {
    const auto manifest = onlyManifest(argv, i);
    if (auto entry = store.installedEntry(manifest)) {
      std::printf("%s\n", entry->c_str());
      return 0;
    }
    std::fprintf(stderr, "%s is not installed\n", manifest.entryName().c_str());
    return 1;
  }
  if (command == "verify") {
    const auto manifest = onlyManifest(argv, i);
    StopOnSignals signals;
    if (auto entry = store.verifiedEntry(manifest, signals.token())) {
      std::printf("%s\n", entry->c_str());
      return 0;
    }
    std::fprintf(stderr, "%s is not installed\n", manifest.entryName().c_str());
    return 1;
  }
  if (command == "uses") {
    if (i >= argv.size()) throw UsageError{"uses needs an APP"};
    const std::string app = argv[i++];
    // The manifests are all read before anything is recorded, so a bad argument leaves the app's
    // record as it was. With no manifest the list is empty, and the app is recorded as using
    // nothing.
    std::vector<ModelManifest> models;
    while (i < argv.size()) models.push_back(takeManifest(argv, i));
    store.recordUses(app, models);
    return 0;
  }
  if (command == "in-use") {
    if (i != argv.size()) throw UsageError{"in-use takes no arguments"};
    for (const auto& name : store.modelsInUse()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (command == "discard-partial") {
    const auto manifest = onlyManifest(argv, i);
    std::printf("%s\n", store.discardPartial(manifest) ? "discarded" : "no partial download");
    return 0;
  }
  if (command == "gc") {
    if (i != argv.size()) throw UsageError{"gc takes no arguments"};
    for (const auto& name : store.collectGarbage()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (command == "catalog") {
    if (i + 1 != argv.size()) throw UsageError{"catalog needs exactly one FILE.json"};
    const auto catalog = ModelCatalog::decode(readDocument(argv[i]));
    for (const auto& entry : catalog.models) {
      const auto manifest = entry.manifest();
      const bool installed = store.installedEntry(manifest).has_value();
      // The sixth column appears only for installed models; the others end after the size.
      std::printf("%s\t%s\t%s\t%zu files\t%s%s\n", entry.id.c_str(),
                  std::string(ModelCatalog::rawValue(entry.runtime)).c_str(),
                  manifest.entryName().c_str(), entry.files.size(),
                  tool::ProgressDisplay::humanBytes(manifest.totalBytes()).c_str(),
                  installed ? "\tinstalled" : "");
    }
    return 0;
  }
  if (command == "recommended") {
    // Pages times page size: 4,194,304 pages of 4096 bytes make 17,179,869,184 bytes (16 GiB). The
    // casts make the product 64-bit and unsigned.
    std::uint64_t memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                           static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (i < argv.size()) {
      if (argv[i] != "--memory" || i + 2 != argv.size())
        throw UsageError{"recommended [--memory BYTES]"};
      const std::string& text = argv[i + 1];
      // strtoull would accept a leading minus and wrap the value, so only digits pass. Twenty is
      // the length of the largest 64-bit value, 18446744073709551615.
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
          text.size() > 20)
        throw UsageError{"--memory needs a byte count"};
      // strtoull sets errno on overflow but never clears it. 99999999999999999999 has an allowed
      // length and is caught only by the ERANGE test.
      errno = 0;
      const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
      if (errno == ERANGE) throw UsageError{"--memory needs a byte count"};
      memory = parsed;
    }
    const auto& model = LanguageModels::recommended(memory);
    std::printf("%s\t%s\n", model.id.c_str(), model.displayName.c_str());
    return 0;
  }
  throw UsageError{"unknown command " + command};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The first matching handler wins, so the general std::exception one stays last. By the time a
  // handler prints, run has unwound and its signal thread has been joined.
  try {
    return run(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "ostrevo-models: %s\n\n%s", e.text.c_str(), kUsage);
    return 2;
  } catch (const CancellationError&) {
    std::fprintf(stderr, "Cancelled. Run the same command again to resume.\n");
    return 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
