// Updates: the application's own small self-updater.
//
// Whether an updater exists at all is decided once, at creation, from the
// bundle's info.json, its identifier and the environment: only an
// update-enabled build outside launch checks, self-tests and socket runs
// gets the standard updater; an update-enabled launch check with
// QUORVEL_LAUNCH_CHECK_UPDATER=1 gets the exercise instead, which starts the
// updater with automatic checks off and refuses every check.
//
// The standard updater reads the appcast (UpdateFeed.h) over HTTPS, offers
// the newest release above the running version, downloads it with progress,
// checks its length and Ed25519 signature, and installs it (UpdateInstaller.h).
// Network work runs on worker threads; every callback arrives on the main
// thread. Preferences live in the settings file's [Updates] group:
// automaticallyChecks (default true), hasLaunchedBefore, lastCheck, written
// through core::Settings. The first launch asks the person whether to check
// automatically and checks only after a yes. GTK-free.
#pragma once

#include <glib/gi18n.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Reply.h"
#include "launch/LaunchCheck.h"
#include "launch/UpdateFeed.h"

namespace quorvel::launch {

inline constexpr const char* kUpdaterName = "Quorvel Updater";
inline constexpr const char* kLaunchCheckRefusal = "A launch check never checks for updates.";
inline constexpr const char* kUpToDate = N_("Quorvel is up to date.");
// The question of the first launch.
inline constexpr const char* kAskAutomaticChecks = N_("Check for updates automatically?");
inline constexpr const char* kAskAutomaticChecksDetail =
    N_("Quorvel can look for a newer version once a day. You can also look at any time with Check "
       "for Updates… in the menu.");
inline constexpr const char* kCheckAutomatically = N_("Check Automatically");
inline constexpr const char* kDontCheck = N_("Don’t Check");

struct UpdaterPreferences {
  bool automaticallyChecks = true;
  bool hasLaunchedBefore = false;
  std::int64_t lastCheck = 0;  // seconds since 1970

  // Read from / written to the settings file through core::Settings; a
  // missing or unparsable file reads as defaults. save is false when the file
  // could not be written (one it cannot parse is left as it is).
  static UpdaterPreferences load(const std::string& settingsPath);
  bool save(const std::string& settingsPath) const;
};

struct CheckResult {
  enum class Kind { upToDate, available, failed } kind = Kind::failed;
  std::optional<UpdateItem> item;  // with available
  std::string error;               // with failed
};

// What the updater shows a person; the GTK window implements it.
class UpdatePresenter {
 public:
  virtual ~UpdatePresenter() = default;
  // An automatic check found a release.
  virtual void offer(const UpdateItem& item) = 0;
  // The first launch: asks once whether to check for updates automatically.
  // answer runs once on the main thread with the choice, or none when the
  // question was closed without one.
  virtual void askToCheckAutomatically(std::function<void(std::optional<bool> yes)> answer) = 0;
};

class Updates {
 public:
  struct Inputs {
    std::optional<core::Json> info;  // the bundle's info.json, if it could be read
    std::optional<std::string> bundleIdentifier;
    Environment environment;
    std::string bundleDir;
    std::string currentVersion;
    std::string settingsPath;  // the settings file with the [Updates] group
    std::string downloadDir;   // where releases are downloaded
    std::optional<std::string> launchCheckDirectory;
    std::string releaseFeedURL = releaseFeed();
  };

  explicit Updates(Inputs inputs);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // From the running bundle and process.
  static std::unique_ptr<Updates> forThisProcess();

  bool configured() const { return configured_; }
  bool hasStandardUpdater() const { return standard_; }
  bool exerciseRunning() const { return exercise_; }

  // True while a user-started check may begin: a standard updater exists and
  // no check, download or install is running. onCanCheck runs on every change.
  bool canCheck() const { return standard_ && !busy_; }
  void onCanCheck(std::function<void(bool)> listener);
  void setPresenter(UpdatePresenter* presenter) { presenter_ = presenter; }

  // A user-started check. Without a standard updater it fails with the
  // launch-check refusal (in the exercise) or "No updater in this build.".
  void check(std::function<void(CheckResult)> done);
  // Downloads and verifies the item; done with none on success, else the error text.
  void download(const UpdateItem& item, std::function<void(double fraction)> progress,
                std::function<void(std::optional<std::string> error)> done);
  void cancelDownload();
  // Whether the bundle folder can be replaced by this user.
  bool canInstall() const;
  // Installs the downloaded item; done with the new executable's path, or an error text.
  void install(const UpdateItem& item,
               std::function<void(std::optional<std::string> executable, std::string error)> done);

  // Automatic checks: once a day while the preference is on. After the first
  // delay, a first launch (hasLaunchedBefore false) asks the presenter first
  // and checks only after a yes; without a presenter it never checks.
  void scheduleAutomaticChecks(std::chrono::milliseconds firstDelay = std::chrono::seconds(20));
  UpdaterPreferences preferences() const;

  const Inputs& inputs() const { return inputs_; }

 private:
  void setBusy(bool busy);
  void firstAutomaticCheck();
  void startAutomaticChecks();
  void automaticCheck();
  struct Shared;

  Inputs inputs_;
  bool configured_ = false;
  bool standard_ = false;
  bool exercise_ = false;
  bool busy_ = false;
  std::string publicKey_;
  std::string feedURL_;
  std::string trustFile_;
  std::optional<UpdaterPreferences> overrides_;  // the exercise's, never saved
  std::optional<bool> answer_;  // the first launch's answer, when it could not be saved
  bool scheduled_ = false;
  std::function<void(bool)> canCheckListener_;
  UpdatePresenter* presenter_ = nullptr;
  std::shared_ptr<Shared> shared_;
  unsigned timer_ = 0;
};

}  // namespace quorvel::launch
