/*
 * Checks the feed for a newer release, downloads it and installs it, with the slow work in the
 * background. A download goes to a partial file that is verified and then renamed; an install
 * finds that file again by the item's version and hands it to installUpdate. Workers get copies of
 * what they need, and completions learn through a Shared block whether the Updates still exists.
 * The constructor settles whether this run has a working updater, only a launch exercise, or
 * neither, and check, download and install refuse without a working one. Automatic checks go
 * through the same check(), started by an hourly timer.
 */
#include "launch/Updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gi18n.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/Background.h"
#include "core/Base64.h"
#include "core/FileDescriptor.h"
#include "core/Http.h"
#include "core/MainThread.h"
#include "core/Paths.h"
#include "core/Settings.h"
#include "launch/UpdateInstaller.h"

namespace quorvel::launch {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kDay = 24 * 60 * 60;
// The feed is held in memory whole, so its size is capped; a longer one fails the check.
constexpr size_t kLargestFeed = 4 * 1024 * 1024;
constexpr const char* kGroup = "Updates";

const std::string* stringMember(const std::optional<core::Json>& info, const char* key) {
  // The pointer leads into info and lasts only while that value is unchanged. A missing document,
  // a missing key and a value that is no string all give null.
  if (!info || !info->is_object()) return nullptr;
  auto it = info->find(key);
  return it != info->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// One transfer's settings and running state, handed to onData() by pointer, so it must stay in
// place until fetch() returns. Use a new one for each transfer: received and overLimit are not
// reset. memory wins over fd when both are set.
struct Fetch {
  std::string url;
  std::string trustFile;
  size_t limit = 0;                      // bytes the body may have
  std::string* memory = nullptr;         // or:
  int fd = -1;                           // a file
  std::function<void(double)> progress;  // called on the worker
  const std::atomic<bool>* cancel = nullptr;
  size_t received = 0;
  bool overLimit = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  const size_t bytes = size * count;
  // libcurl takes a return other than the bytes offered as a failed write and ends the transfer,
  // which is how the zeros below stop it. A cancel therefore acts when the next data arrives.
  if (f->cancel && f->cancel->load()) return 0;
  // received never passes limit, so the subtraction cannot wrap. With a limit of 100 and 90
  // received, 10 more bytes are taken, while 20 are refused whole.
  if (bytes > f->limit - f->received) {
    f->overLimit = true;
    return 0;
  }
  if (f->memory) {
    f->memory->append(data, bytes);
  } else if (!core::writeAll(f->fd, data, bytes)) {
    return 0;
  }
  f->received += bytes;
  if (f->progress && f->limit > 0) f->progress(double(f->received) / double(f->limit));
  return bytes;
}

// Empty on success, else why not.
std::string fetch(Fetch& f) {
  core::HttpHandle handle;
  if (!handle.valid()) return "no network library";
  core::HttpOptions options;
  options.connectTimeout = std::chrono::seconds(30);
  options.stallTimeout = std::chrono::seconds(60);
  // A Content-Length above the limit is refused before any byte of the body.
  options.largestBody = f.limit;
  options.caFile = f.trustFile;  // that file only
  handle.apply(options);
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  const CURLcode code = curl_easy_perform(curl);
  const long status = handle.status();
  // A cancel and an overrun both reach libcurl as a write error, so they are tested before its
  // code to give the real reason. download() compares with the exact text "canceled".
  if (f.cancel && f.cancel->load()) return "canceled";
  if (f.overLimit || code == CURLE_FILESIZE_EXCEEDED) return "the server sent more than announced";
  if (code != CURLE_OK) return curl_easy_strerror(code);
  // The body of an error answer may already be written by now, so callers must drop it on failure.
  if (status != 200) return "the server answered " + std::to_string(status);
  return "";
}

std::string downloadPath(const std::string& dir, const UpdateItem& item) {
  // download() and install() meet only through this name, so both must build it here. A version
  // "2.0/b 1" gives "Quorvel-2.0_b_1.archive": with slashes replaced, a version cannot lead into
  // another folder.
  std::string name = item.version;
  for (char& c : name)
    if (!g_ascii_isalnum(c) && c != '.' && c != '-') c = '_';
  return (fs::path(dir) / ("Quorvel-" + name + ".archive")).string();
}

}  // namespace

// Held by the Updates and by the lambdas it hands out, so it outlives whichever ends first. Worker
// code touches only cancel, which is atomic; owner is a plain pointer, read by completions and
// delayed callbacks.
struct Updates::Shared {
  Updates* owner = nullptr;  // cleared when the Updates goes away
  std::atomic<bool> cancel{false};
};

UpdaterPreferences UpdaterPreferences::load(const std::string& settingsPath) {
  const core::Settings settings(settingsPath);
  UpdaterPreferences prefs;
  if (auto automatic = settings.boolean("automaticallyChecks", kGroup))
    prefs.automaticallyChecks = *automatic;
  prefs.hasLaunchedBefore = settings.boolean("hasLaunchedBefore", kGroup).value_or(false);
  if (auto last = settings.string("lastCheck", kGroup)) {
    char* end = nullptr;
    const long long value = std::strtoll(last->c_str(), &end, 10);
    // Taken only when the text is a number to its end: "1700000000" counts, while "" and "17x"
    // leave the default.
    if (end != last->c_str() && *end == '\0') prefs.lastCheck = value;
  }
  return prefs;
}

bool UpdaterPreferences::save(const std::string& settingsPath) const {
  // Each write goes through Settings, which keeps the other areas' groups and
  // never replaces a file it cannot parse.
  core::Settings settings(settingsPath);
  // The chain stops at the first write that fails, and those before it stay saved. False can
  // therefore mean partly saved.
  return settings.setBoolean("automaticallyChecks", automaticallyChecks, kGroup) &&
         settings.setBoolean("hasLaunchedBefore", hasLaunchedBefore, kGroup) &&
         settings.setString("lastCheck", std::to_string(lastCheck), kGroup) &&
         settings.remove("feedURL", kGroup);
}

Updates::Updates(Inputs inputs) : inputs_(std::move(inputs)), shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
  core::initializeHttp();  // on the main thread, before any worker fetches
  configured_ = isConfigured(inputs_.info ? &*inputs_.info : nullptr, inputs_.bundleIdentifier,
                             inputs_.releaseFeedURL);
  const ShellEnvironment env = ShellEnvironment::from(inputs_.environment);
  if (configured_) {
    // These dereferences rest on isConfigured(), which has already required a feed and a key that
    // decodes. Outside this branch either could be empty.
    feedURL_ = *stringMember(inputs_.info, kFeedKey);
    publicKey_ = *core::decodeBase64(*stringMember(inputs_.info, kPublicKeyKey));
    if (const std::string* trust = stringMember(inputs_.info, "updateTrustFile"))
      trustFile_ = *trust;
  }
  if (configured_ && env.standardUpdaterAllowed()) {
    // The return below keeps standard_ and exercise_ from both being set, and leaves overrides_
    // empty for a working updater.
    standard_ = true;
    // A feed stored in the preferences never overrides the bundle's.
    core::Settings settings(inputs_.settingsPath);
    if (settings.string("feedURL", kGroup)) settings.remove("feedURL", kGroup);
    return;
  }
  if (env.updaterExerciseAllowed(configured_)) {
    exercise_ = true;
    // For this run only, never saved: no scheduled checks, no permission question.
    UpdaterPreferences prefs = UpdaterPreferences::load(inputs_.settingsPath);
    prefs.automaticallyChecks = false;
    prefs.hasLaunchedBefore = true;
    // From here on preferences() returns this copy instead of reading the settings file.
    overrides_ = prefs;
    if (!inputs_.launchCheckDirectory) return;
    std::error_code ec;
    fs::create_directories(inputs_.downloadDir, ec);
    if (ec) {
      LaunchCheck::writeFile(*inputs_.launchCheckDirectory, "updater-failed",
                             "The update folder could not be made: " + ec.message() + "\n");
    } else if (preferences().automaticallyChecks) {
      // The condition reads through preferences(), so it tests what the rest of the class will
      // see, not the local copy.
      LaunchCheck::writeFile(*inputs_.launchCheckDirectory, "updater-failed",
                             std::string(kUpdaterName) + " would still check by itself\n");
    } else {
      LaunchCheck::writeFile(*inputs_.launchCheckDirectory, "updater-started", "started\n");
    }
  }
}

Updates::~Updates() {
  // Completions still to come find owner null and leave the object alone, though their done
  // callbacks run. The timer has to be removed by hand because it holds this, not shared_.
  shared_->owner = nullptr;
  shared_->cancel = true;
  if (timer_ != 0) g_source_remove(timer_);
}

std::unique_ptr<Updates> Updates::forThisProcess() {
  Inputs inputs;
  inputs.bundleDir = core::bundleDir();
  const std::string infoPath = inputs.bundleDir + "/Resources/info.json";
  std::ifstream in(infoPath);
  if (in) {
    core::Json info = core::Json::parse(in, nullptr, false);
    if (info.is_object()) {
      if (auto it = info.find("bundleIdentifier"); it != info.end() && it->is_string())
        inputs.bundleIdentifier = it->get<std::string>();
      if (auto it = info.find("bundleVersion"); it != info.end() && it->is_string())
        inputs.currentVersion = it->get<std::string>();
      // Moved last, because the lookups above read from info. If the file is missing or is no JSON
      // object, inputs.info stays empty and the updater is not configured.
      inputs.info = std::move(info);
    }
  }
  inputs.environment = processEnvironment();
  inputs.settingsPath = core::Settings::defaultPath();
  inputs.downloadDir = core::userCacheDir() + "/Quorvel/Updates";
  inputs.launchCheckDirectory = LaunchCheck::directory();
  return std::make_unique<Updates>(std::move(inputs));
}

void Updates::onCanCheck(std::function<void(bool)> listener) {
  canCheckListener_ = std::move(listener);
  // Called at once with the present state, so the listener does not have to wait for the first
  // change.
  if (canCheckListener_) canCheckListener_(canCheck());
}

void Updates::setBusy(bool busy) {
  // Each start must be matched by a setBusy(false) in the completion, on failure too, or
  // automaticCheck() would skip from then on.
  busy_ = busy;
  if (canCheckListener_) canCheckListener_(canCheck());
}

UpdaterPreferences Updates::preferences() const {
  return overrides_ ? *overrides_ : UpdaterPreferences::load(inputs_.settingsPath);
}

void Updates::check(std::function<void(CheckResult)> done) {
  if (!standard_) {
    CheckResult refused;
    refused.error = exercise_ ? kLaunchCheckRefusal : "No updater in this build.";
    core::postToMain([done = std::move(done), refused] { done(refused); });
    return;
  }
  setBusy(true);
  // The worker captures copies and not this, since the Updates may be destroyed while it runs.
  core::runInBackground(
      [url = feedURL_, trust = trustFile_, current = inputs_.currentVersion] {
        std::string body;
        Fetch f;
        f.url = url;
        f.trustFile = trust;
        f.limit = kLargestFeed;
        f.memory = &body;
        CheckResult result;
        const std::string failure = fetch(f);
        if (!failure.empty()) {
          result.error = "The update feed couldn’t be read: " + failure + ".";
        } else {
          try {
            // Finding nothing newer is a success with an empty item; text that is no RSS document
            // throws and becomes the error.
            result.item = newestUpdate(parseAppcast(body), current);
            result.kind = result.item ? CheckResult::Kind::available : CheckResult::Kind::upToDate;
          } catch (const std::exception& error) {
            result.error = error.what();
          }
        }
        return result;
      },
      [shared = shared_, done = std::move(done)](CheckResult result) {
        if (Updates* self = shared->owner) {
          // Cleared before done runs, so done can start the next action. lastCheck is written
          // after a failed check as well, so the next automatic one waits a day either way.
          self->setBusy(false);
          if (!self->overrides_)
            core::Settings(self->inputs_.settingsPath)
                .setString("lastCheck", std::to_string(std::time(nullptr)), kGroup);
        }
        done(std::move(result));
      });
}

void Updates::download(const UpdateItem& item, std::function<void(double)> progress,
                       std::function<void(std::optional<std::string>)> done) {
  if (!standard_) {
    core::postToMain([done = std::move(done)] { done(std::string(kLaunchCheckRefusal)); });
    return;
  }
  setBusy(true);
  // A cancel stays set after the download it ended, and would stop this one at its first data.
  shared_->cancel = false;
  std::error_code ec;
  fs::create_directories(inputs_.downloadDir, ec);
  const std::string path = downloadPath(inputs_.downloadDir, item);
  core::runInBackground(
      [shared = shared_, item, path, trust = trustFile_, key = publicKey_,
       progress = std::move(progress)] {
        std::optional<std::string> error;
        // The final name appears only after verification, and install() looks for that name alone.
        // O_TRUNC starts afresh instead of resuming, and O_NOFOLLOW refuses a link in this place.
        core::FileDescriptor file(::open(
            (path + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) return std::optional<std::string>(N_("The update couldn’t be saved."));
        Fetch f;
        f.url = item.url;
        f.trustFile = trust;
        // The announced length is the ceiling, so a longer body is cut off early. parseAppcast()
        // keeps only lengths above 0, so the cast cannot wrap.
        f.limit = static_cast<size_t>(item.length);
        f.fd = file.get();
        f.cancel = &shared->cancel;
        // At most a few progress reports a second reach the main thread.
        auto last = std::make_shared<std::chrono::steady_clock::time_point>();
        // Reports less than 200 ms after the last one sent are dropped, except the final 1.0: of
        // reports at 0, 50 and 250 ms, the first and third go out.
        f.progress = [progress, last](double fraction) {
          const auto now = std::chrono::steady_clock::now();
          if (now - *last < std::chrono::milliseconds(200) && fraction < 1.0) return;
          *last = now;
          core::postToMain([progress, fraction] { progress(fraction); });
        };
        const std::string failure = fetch(f);
        // Flushed before the rename, so the final name is not given to data that has yet to reach
        // the disk.
        const bool synced = ::fsync(file.get()) == 0;
        file.reset();
        // Passed on as the bare word, so the receiver can tell a cancel from a failure.
        if (failure == "canceled") {
          error = "canceled";
        } else if (!failure.empty()) {
          error = "The update couldn’t be downloaded: " + failure + ".";
        } else if (!synced) {
          error = N_("The update couldn’t be saved.");
        } else {
          // Checked from the file as it is read: the download is never held in memory.
          if (!verifyReleaseFile(path + ".part", item.length, item.signature, key))
            error = N_("The update is damaged or not signed by Quorvel’s makers.");
          else if (::rename((path + ".part").c_str(), path.c_str()) != 0)
            error = N_("The update couldn’t be saved.");
        }
        if (error) ::unlink((path + ".part").c_str());
        return error;
      },
      [shared = shared_, done = std::move(done)](std::optional<std::string> error) {
        if (Updates* self = shared->owner) self->setBusy(false);
        done(std::move(error));
      });
}

// Only sets the flag: done still comes, with "canceled", and busy is cleared then. A cancel during
// verification comes too late for that download.
void Updates::cancelDownload() { shared_->cancel = true; }

bool Updates::canInstall() const { return bundleReplaceable(inputs_.bundleDir); }

void Updates::install(const UpdateItem& item,
                      std::function<void(std::optional<std::string>, std::string)> done) {
  if (!standard_) {
    core::postToMain([done = std::move(done)] { done(std::nullopt, kLaunchCheckRefusal); });
    return;
  }
  setBusy(true);
  struct Installed {
    std::optional<std::string> executable;
    std::string error;
  };
  // Expects a finished download() of the same item, since the archive's path is worked out from
  // its version.
  core::runInBackground(
      [item, bundle = inputs_.bundleDir, current = inputs_.currentVersion,
       archive = downloadPath(inputs_.downloadDir, item)] {
        Installed installed;
        // When the folder is not writable or the exchange fails, the archive is kept, so another
        // try needs no second download.
        try {
          installUpdate(bundle, archive, item.version, current);
          installed.executable = (fs::path(bundle) / "Quorvel").string();
          ::unlink(archive.c_str());
        } catch (const UpdateInstallError& e) {
          installed.error = std::string("The update couldn’t be installed: ") + e.what() + ".";
          // A release that unpacks wrong or names another version never will install.
          if (e.kind() == UpdateInstallError::Kind::unpackFailed ||
              e.kind() == UpdateInstallError::Kind::badBundle)
            ::unlink(archive.c_str());
        }
        return installed;
      },
      [shared = shared_, done = std::move(done)](Installed installed) {
        if (Updates* self = shared->owner) self->setBusy(false);
        done(std::move(installed.executable), std::move(installed.error));
      });
}

void Updates::scheduleAutomaticChecks(std::chrono::milliseconds firstDelay) {
  // A second call does nothing, and a delay that ends after the Updates is gone finds owner null.
  if (!standard_ || scheduled_) return;
  scheduled_ = true;
  core::postToMainAfter(firstDelay, [shared = shared_] {
    if (Updates* self = shared->owner) self->firstAutomaticCheck();
  });
}

void Updates::firstAutomaticCheck() {
  // Any saved answer skips the question. The timer starts after a saved no as well, since
  // automaticCheck() reads the preference at each tick and so notices a later yes.
  if (preferences().hasLaunchedBefore) return startAutomaticChecks();
  // The first launch: nothing is checked before the person has said yes.
  if (presenter_ == nullptr) return;
  presenter_->askToCheckAutomatically([shared = shared_](std::optional<bool> yes) {
    Updates* self = shared->owner;
    if (self == nullptr || !yes) return;  // closed unanswered: asked again next launch
    UpdaterPreferences prefs = self->preferences();
    prefs.automaticallyChecks = *yes;
    // Set for a no too, so the question is not asked again.
    prefs.hasLaunchedBefore = true;
    // A file that cannot be written still gets the answer for this run.
    if (!prefs.save(self->inputs_.settingsPath)) self->answer_ = *yes;
    if (*yes) self->startAutomaticChecks();
  });
}

void Updates::startAutomaticChecks() {
  // Keeps a second call from adding a timer whose ID would overwrite the first, which the
  // destructor could then not remove.
  if (timer_ != 0) return;
  automaticCheck();
  // Look again every hour whether a day has passed since the last check.
  timer_ = g_timeout_add_seconds(
      3600,
      [](gpointer data) -> gboolean {
        static_cast<Updates*>(data)->automaticCheck();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void Updates::automaticCheck() {
  const UpdaterPreferences prefs = preferences();
  // answer_ is set when the reply could not be saved, so it outranks the file, which still holds
  // the old values.
  const bool allowed = answer_ ? *answer_ : prefs.hasLaunchedBefore && prefs.automaticallyChecks;
  // While a check, download or install is running this tick is skipped, and the next one tries
  // again.
  if (!allowed || busy_) return;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // With lastCheck at 1000000, a check at 1050000 is skipped (50000 s is under 86400) and one at
  // 1086400 runs. A clock set back to 900000 also runs it, so a time in the future cannot block
  // checks.
  if (prefs.lastCheck != 0 && now - prefs.lastCheck < kDay && now >= prefs.lastCheck) return;
  // Only an available update is shown; an error or "up to date" stays silent, since nobody asked
  // for this check.
  check([shared = shared_](CheckResult result) {
    Updates* self = shared->owner;
    if (self && result.kind == CheckResult::Kind::available && self->presenter_)
      self->presenter_->offer(*result.item);
  });
}

}  // namespace quorvel::launch
