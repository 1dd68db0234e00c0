// The self-updater: which builds may update, the launch-check exercise, and a
// real check, download, verification and install against an HTTPS server on
// 127.0.0.1 serving an appcast and a signed bundle archive.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/MainThread.h"
#include "core/Settings.h"
#include "launch/UpdateFeed.h"
#include "launch/UpdateInstaller.h"
#include "launch/Updater.h"
#include "tests/launch/ReleaseArchive.h"
#include "tests/launch/SigningKey.h"
#include "tests/models/HttpsTestServer.h"
#include "tests/support/Eventually.h"

// AddressSanitizer keeps up to 256 MiB of freed blocks resident to catch
// late uses; TLS alone frees that much over a large download, which would
// hide what the download itself keeps. A small quarantine still catches
// recent uses after free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

namespace quorvel::launch {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mt = ostrevo::models::testing;
using testing::ReleaseArchive;
using testing::SigningKey;

// The .invalid domain is reserved and never resolves, so a check that strayed to the release feed
// would reach no server. Tests that need a live feed take the trial channel instead.
const std::string kRelease = "https://quorvel.invalid/appcast.xml";
// 44 characters are eleven groups of four, 33 bytes, less one for the padding sign: the 32 bytes
// of an Ed25519 public key.
const std::string kKey32 = std::string(43, 'A') + "=";  // 32 zero bytes

using quorvel::testsupport::pumpUntil;

// Takes raw bytes by length, so keys and signatures with zero bytes inside survive. GLib allocates
// the text, which is copied into the string before g_free releases it.
std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// The default key has the right length and nothing more, which is enough where only the
// configuration is judged. Tests that verify signatures pass a real key through trialInfo().
Json info(const std::string& channel, const std::string& feed, const std::string& key = kKey32) {
  return {{"bundleIdentifier", kBundleIdentifier},
          {"QuorvelBuildChannel", channel},
          {"updateFeedURL", feed},
          {"updatePublicKey", key}};
}

// The first two cases are accepted builds, one for each channel. The refused ones depart from them
// in one respect, so a failure names the rule that broke.
TEST(UpdateFeed, WhichBuildsMayUpdate) {
  struct Case {
    const char* what;
    // An empty optional becomes a null pointer at the call, which stands for a bundle without
    // readable information.
    std::optional<Json> info;
    std::optional<std::string> identifier;
    bool configured;
  };
  const std::string trial = "https://updates.example/trial.xml";
  // The key cases turn on decoded length: 42 letters and two padding signs give 31 bytes, 44
  // letters give 33. The key of asterisks and the one with a line break are both 44 characters
  // long, just like a good key, so counting characters would not catch them.
  const std::vector<Case> cases = {
      {"release with the release feed", info("release", kRelease), kBundleIdentifier, true},
      {"trial with its own https feed", info("trial", trial), kBundleIdentifier, true},
      {"another bundle identifier", info("release", kRelease), "com.ostrevo.quorvel.dev", false},
      {"no identifier", info("release", kRelease), std::nullopt, false},
      {"no information", std::nullopt, kBundleIdentifier, false},
      {"empty information", Json::object(), kBundleIdentifier, false},
      {"release with another feed", info("release", trial), kBundleIdentifier, false},
      {"trial with the release feed", info("trial", kRelease), kBundleIdentifier, false},
      {"trial over http", info("trial", "http://updates.example/a.xml"), kBundleIdentifier, false},
      {"trial with the scheme in capitals", info("trial", "HTTPS://updates.example/trial.xml"),
       kBundleIdentifier, false},
      {"trial with a capital in the scheme", info("trial", "Https://updates.example/trial.xml"),
       kBundleIdentifier, false},
      {"trial without host", info("trial", "https:///a.xml"), kBundleIdentifier, false},
      {"trial not a URL", info("trial", "updates"), kBundleIdentifier, false},
      {"another channel", info("beta", trial), kBundleIdentifier, false},
      {"31-byte key", info("release", kRelease, std::string(42, 'A') + "=="), kBundleIdentifier,
       false},
      {"33-byte key", info("release", kRelease, std::string(44, 'A')), kBundleIdentifier, false},
      {"key not base64", info("release", kRelease, std::string(43, '*') + "="), kBundleIdentifier,
       false},
      {"key with a line break", info("release", kRelease, std::string(40, 'A') + "\nAA="),
       kBundleIdentifier, false},
  };
  // The third argument is the release feed itself. It is what a release must name and what a trial
  // must not.
  for (const Case& c : cases)
    EXPECT_EQ(isConfigured(c.info ? &*c.info : nullptr, c.identifier, kRelease), c.configured)
        << c.what;
  // A number where text is expected has to give a plain refusal; an exception from the JSON access
  // would fail the test as well.
  Json numberChannel = info("release", kRelease);
  numberChannel["QuorvelBuildChannel"] = 1;
  EXPECT_FALSE(isConfigured(&numberChannel, kBundleIdentifier, kRelease));
}

// Parts compare as numbers and from the left. As text "1.2" would sort after "1.10", but 2 is less
// than 10, so it comes first.
TEST(UpdateFeed, Versions) {
  EXPECT_LT(compareVersions("1.2", "1.10"), 0);
  // A missing part counts as zero, so two spellings can be equal here. The installer is stricter
  // and wants the same text, as the \"2.0\" against \"2\" case further down shows.
  EXPECT_EQ(compareVersions("1.2", "1.2.0"), 0);
  EXPECT_GT(compareVersions("2.0", "1.99.99"), 0);
  EXPECT_GT(compareVersions("0.1.1", "0.1.0"), 0);
}

// Items go in verbatim, and an empty list gives a well-formed feed that offers nothing. The qv
// prefix is bound to kUpdateNamespace, which item() relies on for its version, notes link and
// signature.
std::string appcast(const std::vector<std::string>& items) {
  std::string xml = R"(<?xml version="1.0"?><rss version="2.0" xmlns:qv=")" +
                    std::string(kUpdateNamespace) + R"("><channel><title>Quorvel</title>)";
  for (const auto& item : items) xml += item;
  return xml + "</channel></rss>";
}

// Takes the signature as raw bytes and encodes it here. Version and URL are not escaped, so
// callers must pass text without XML's special characters. The escaped ampersand in the
// description is there to show that the parser decodes it.
std::string item(const std::string& version, const std::string& url, std::int64_t length,
                 const std::string& signature) {
  return "<item><title>Quorvel " + version + "</title><qv:version>" + version +
         "</qv:version><qv:releaseNotesLink>https://notes.example/" + version +
         "</qv:releaseNotesLink><description>Faster &amp; better.</description><enclosure url=\"" +
         url + "\" length=\"" + std::to_string(length) +
         "\" type=\"application/gzip\" qv:edSignature=\"" + base64(signature) + "\"/></item>";
}

TEST(UpdateFeed, AppcastItemsAndTheNewestUpdate) {
  // 64 bytes is the length of an Ed25519 signature. Parsing accepts these made-up bytes because it
  // has no key to check them with; verification comes after the download.
  const std::string sig(64, 's');
  const auto items = parseAppcast(appcast({
      item("0.2.0", "https://dl.example/a.tar.gz", 10, sig),
      item("0.3.0", "https://dl.example/b.tar.gz", 10, sig),
      item("9.0.0", "http://dl.example/plain.tar.gz", 10, sig),   // not https: skipped
      item("9.1.0", "https://dl.example/c.tar.gz", 0, sig),       // no length: skipped
      item("9.2.0", "https://dl.example/d.tar.gz", 10, "short"),  // bad signature: skipped
  }));
  // The skipped items carry the highest version numbers, so one that slipped through would also
  // win the newestUpdate calls below.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].notes, "Faster & better.");
  EXPECT_EQ(items[1].releaseNotesLink, "https://notes.example/0.3.0");
  EXPECT_EQ(newestUpdate(items, "0.1.0")->version, "0.3.0");
  EXPECT_EQ(newestUpdate(items, "0.2.5")->version, "0.3.0");
  // The running version itself is no update: only a strictly higher one is offered.
  EXPECT_FALSE(newestUpdate(items, "0.3.0"));
  // Markup that parses but is no feed is an error, unlike a feed without items, which simply means
  // there is nothing new.
  EXPECT_THROW(parseAppcast("<html/>"), std::runtime_error);
  EXPECT_THROW(parseAppcast("not xml"), std::runtime_error);
}

// A bundle as the installer sees it: Quorvel answers --version.
void makeBundle(const fs::path& dir, const std::string& version) {
  // Creating Resources makes the bundle folder above it as well, so nothing has to exist
  // beforehand.
  fs::create_directories(dir / "Resources");
  mt::writeFile(dir / "Quorvel", "#!/bin/sh\necho \"Quorvel " + version + "\"\n");
  // The installer runs this script to read its version, so it needs the execute bit.
  fs::permissions(dir / "Quorvel", fs::perms::owner_all);
  // The same version stands in info.json and in the script's output. The installer compares both
  // with the offered one, so tests of a mismatch change one of them afterwards.
  mt::writeFile(dir / "Resources/info.json", Json{{"bundleVersion", version}}.dump());
}

// Leaves the archive on disk for installUpdate and returns its bytes for signing and serving.
// Because of -C and the dot, the members are named from the bundle's own folder, without a folder
// around them.
std::string archiveOf(const fs::path& bundle, const fs::path& archive) {
  EXPECT_EQ(mt::runQuietly({"tar", "-czf", archive.string(), "-C", bundle.string(), "."}), 0);
  return mt::readFile(archive);
}

// Each test gets a temporary folder of its own with 0.1.0 installed and 0.2.0 packed beside it.
// The installed bundle sits alone in Apps, so listing that folder shows whatever an install left
// behind.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = fs::path(tmp.path()) / "Apps" / "Quorvel";
    makeBundle(bundle, "0.1.0");
    makeBundle(fs::path(tmp.path()) / "new", "0.2.0");
    archive = archiveOf(fs::path(tmp.path()) / "new", fs::path(tmp.path()) / "new.tar.gz");
  }

  // Paths depend only on the temporary folder, so a second Updates made from these inputs reads
  // the settings the first one saved. Some tests call this just to learn settingsPath or
  // downloadDir.
  Updates::Inputs inputs(const Json& bundleInfo, Environment env = {}) {
    Updates::Inputs in;
    in.info = bundleInfo;
    in.bundleIdentifier = kBundleIdentifier;
    in.environment = std::move(env);
    in.bundleDir = bundle.string();
    // The running version is an input of its own and is not read from the bundle on disk, so tests
    // can set the two apart.
    in.currentVersion = "0.1.0";
    in.settingsPath = (fs::path(tmp.path()) / "settings.ini").string();
    in.downloadDir = (fs::path(tmp.path()) / "downloads").string();
    in.releaseFeedURL = kRelease;
    return in;
  }

  // The trial channel is used because it may name its own https feed, here the local server's. The
  // public key belongs to this test's key pair, and the trust file names the authority behind the
  // test servers' certificates.
  Json trialInfo() {
    Json i = info("trial", server().url("/appcast.xml"), base64(key.publicKey));
    i["updateTrustFile"] = mt::TestServers::shared().certs.caFile().string();
    return i;
  }
  // The server is shared between tests. Request counts therefore have to be compared with an
  // earlier count, and tests that count requests use a feed name of their own.
  const mt::HttpsTestServer& server() { return mt::TestServers::shared().primary; }

  // Turns the callback into a return value by running the main loop until the result arrives. If
  // it does not arrive, the expectation fails and the caller gets a default result rather than
  // reading an empty optional.
  CheckResult check(Updates& updates) {
    std::optional<CheckResult> result;
    updates.check([&](CheckResult r) { result = std::move(r); });
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
    return result.value_or(CheckResult{});
  }
  std::optional<std::string> download(Updates& updates, const UpdateItem& it) {
    // A separate flag is needed because success is reported as no error: an empty optional alone
    // could mean either finished or still running.
    bool done = false;
    std::optional<std::string> error;
    updates.download(
        it, [](double) {},
        [&](std::optional<std::string> e) {
          error = std::move(e);
          done = true;
        });
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    return error;
  }

  // Declared first and so destroyed last, after the other members.
  mt::TempDir tmp;
  SigningKey key;
  fs::path bundle;
  // The raw bytes of new.tar.gz, kept in memory so that tests can sign them and announce their
  // exact length.
  std::string archive;
};

// The exercise runs when a launch check asks for it with the value 1. QUORVEL_SELFTEST cancels it
// even then, and either that or QUORVEL_SOCKET alone also keeps the standard updater from
// starting.
TEST_F(UpdatesTest, TheLaunchCheckExerciseStartsWithoutEverCheckingAndRefusesChecks) {
  const fs::path dir = fs::path(tmp.path()) / "check";
  fs::create_directories(dir);
  // This information is valid for updating, so whatever is refused below is refused because of the
  // environment and not the configuration.
  const Json enabled = trialInfo();
  const size_t before = server().requests("/appcast.xml").size();

  struct Case {
    Environment env;
    // The two are alternatives: no case expects both, and four of the six expect neither.
    bool standard, exercise;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {{{"QUORVEL_LAUNCH_CHECK", dir.string()}, {"QUORVEL_LAUNCH_CHECK_UPDATER", "1"}},
       false,
       true,
       "updater-started"},
      {{{"QUORVEL_LAUNCH_CHECK", dir.string()}, {"QUORVEL_LAUNCH_CHECK_UPDATER", "yes"}},
       false,
       false,
       std::nullopt},
      {{{"QUORVEL_LAUNCH_CHECK", dir.string()},
        {"QUORVEL_LAUNCH_CHECK_UPDATER", "1"},
        {"QUORVEL_SELFTEST", ""}},
       false,
       false,
       std::nullopt},
      {{{"QUORVEL_SOCKET", "x"}}, false, false, std::nullopt},
      {{{"QUORVEL_SELFTEST", ""}}, false, false, std::nullopt},
      {{}, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Emptied for each case, or the marker file of the first one would still be there when the
    // later cases expect no file.
    fs::remove_all(dir);
    fs::create_directories(dir);
    Updates::Inputs in = inputs(enabled, c.env);
    // The folder is passed on its own besides the environment, so both have to be set for a launch
    // check.
    if (c.env.count("QUORVEL_LAUNCH_CHECK")) in.launchCheckDirectory = dir.string();
    Updates updates(std::move(in));
    EXPECT_EQ(updates.hasStandardUpdater(), c.standard);
    EXPECT_EQ(updates.exerciseRunning(), c.exercise);
    // An exercise is not a standard updater, so it must report that it cannot check even though it
    // is running.
    EXPECT_EQ(updates.canCheck(), c.standard);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
    if (c.file) {
      // Exactly one file may appear. The assertion stops the test before the file is read if the
      // name is wrong.
      ASSERT_EQ(files, std::vector<std::string>{*c.file});
      EXPECT_EQ(mt::readFile(dir / *c.file), "started\n");
      // The exercise turns automatic checks off in the preferences it holds. The load after the
      // loop shows that this was not saved.
      EXPECT_FALSE(updates.preferences().automaticallyChecks);
      EXPECT_EQ(check(updates).error, "A launch check never checks for updates.");
    } else {
      EXPECT_TRUE(files.empty());
    }
  }
  // The exercise's preferences were for that run only.
  EXPECT_TRUE(UpdaterPreferences::load(inputs(enabled).settingsPath).automaticallyChecks);
  // Counted over the whole table, including the explicit check that the exercise turned down, so a
  // refusal that still sent a request would show.
  EXPECT_EQ(server().requests("/appcast.xml").size(), before);

  // A build that may not update has no updater at all.
  Updates plain(inputs(info("release", "https://elsewhere.example/appcast.xml")));
  EXPECT_FALSE(plain.configured());
  EXPECT_FALSE(plain.canCheck());
}

// Follows one release through check, download and install. Each stage takes the item the check
// returned, so the version, length and signature from the feed are the ones verified later.
TEST_F(UpdatesTest, ANewerSignedReleaseIsOfferedDownloadedAndInstalledWhole) {
  server().serve("Quorvel-0.2.0.tar.gz", archive);
  // The 0.0.9 entry has a signature of the right length but no valid one. It is well formed, so it
  // stays in the list and has to lose on its version alone.
  server().serve("appcast.xml",
                 appcast({item("0.0.9", server().url("/old.tar.gz"), 10, std::string(64, 'x')),
                          item("0.2.0", server().url("/Quorvel-0.2.0.tar.gz"),
                               static_cast<std::int64_t>(archive.size()), key.sign(archive))}));
  Updates updates(inputs(trialInfo()));
  std::vector<bool> canCheck;
  updates.onCanCheck([&](bool can) { canCheck.push_back(can); });
  const CheckResult found = check(updates);
  ASSERT_EQ(found.kind, CheckResult::Kind::available) << found.error;
  EXPECT_EQ(found.item->version, "0.2.0");
  // One value before the check, one while it runs and one after it: a second check must not be
  // possible while the first is under way.
  EXPECT_EQ(canCheck, (std::vector<bool>{true, false, true}));
  EXPECT_NE(updates.preferences().lastCheck, 0);

  // No error means that both the announced length and the signature matched. Installing becomes
  // possible after this.
  ASSERT_EQ(download(updates, *found.item), std::nullopt);
  ASSERT_TRUE(updates.canInstall());
  bool installed = false;
  std::optional<std::string> executable;
  // On success the callback receives the path of the executable to start and an empty error; on
  // failure the path is absent and the error is text for the person.
  updates.install(*found.item, [&](std::optional<std::string> exe, std::string error) {
    executable = std::move(exe);
    EXPECT_EQ(error, "");
    installed = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return installed; }));
  ASSERT_TRUE(executable);
  // Running the returned path proves more than comparing it: the new bundle is in place and
  // starts.
  EXPECT_EQ(runVersion(*executable), "Quorvel 0.2.0");
  // Nothing left beside the bundle.
  std::vector<std::string> siblings;
  for (const auto& e : fs::directory_iterator(bundle.parent_path()))
    siblings.push_back(e.path().filename());
  // The installer unpacks into a staging folder inside Apps, so one that was not removed would
  // appear here as a second name.
  EXPECT_EQ(siblings, std::vector<std::string>{"Quorvel"});

  // The same feed now finds nothing newer than the running 0.2.0.
  Updates::Inputs later = inputs(trialInfo());
  // Set by hand because inputs() always says 0.1.0, whatever the install has put on disk.
  later.currentVersion = "0.2.0";
  Updates again(std::move(later));
  EXPECT_EQ(check(again).kind, CheckResult::Kind::upToDate);
}

// Each round saves preferences, starts an updater on them and looks at whether it asked the server
// for the feed.
TEST_F(UpdatesTest, AutomaticChecksRunOnceADayWhileThePreferenceIsOn) {
  server().serve("auto.xml",
                 appcast({item("0.3.0", server().url("/a.tar.gz"), 10, std::string(64, 's'))}));
  Json feed = trialInfo();
  feed["updateFeedURL"] = server().url("/auto.xml");
  // Records what the updater shows instead of asking anyone. It drops the answer callback, since
  // no question is expected in this test.
  struct Offers : UpdatePresenter {
    std::vector<std::string> versions;
    int asked = 0;
    void offer(const UpdateItem& it) override { versions.push_back(it.version); }
    void askToCheckAutomatically(std::function<void(std::optional<bool>)>) override { ++asked; }
  };
  const std::string settings = inputs(feed).settingsPath;
  // Taken once before the cases, so a check made in the loop must store a time equal to it or
  // later.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  struct Case {
    bool automatic;
    std::int64_t lastCheck;
    bool checks;
  };
  // A day is 86400 seconds. The second case is 90000 seconds old and due; the third is 3600
  // seconds old and not. A stored time of 0 is always due while the preference is on, and with the
  // preference off even that leads to no check.
  for (const Case& c : std::vector<Case>{{true, 0, true},
                                         {true, now - 25 * 3600, true},
                                         {true, now - 3600, false},
                                         {false, 0, false}}) {
    UpdaterPreferences prefs;
    prefs.automaticallyChecks = c.automatic;
    // Without this the updater would take the run for a first launch and ask its question instead
    // of checking.
    prefs.hasLaunchedBefore = true;
    prefs.lastCheck = c.lastCheck;
    ASSERT_TRUE(prefs.save(settings));
    const size_t before = server().requests("/auto.xml").size();
    // Made before the updater, which keeps a pointer to it, so that it is destroyed after it.
    Offers offers;
    Updates updates(inputs(feed));
    updates.setPresenter(&offers);
    updates.scheduleAutomaticChecks(0ms);
    if (c.checks) {
      ASSERT_TRUE(pumpUntil([&] { return !offers.versions.empty(); }));
      EXPECT_EQ(offers.versions, std::vector<std::string>{"0.3.0"});
      EXPECT_GE(UpdaterPreferences::load(settings).lastCheck, now);
    } else {
      // A check would have started on the first turn of the loop.
      ASSERT_TRUE(pumpUntil([&] { return updates.canCheck(); }));
      // FALSE makes each turn return at once when nothing is ready. Twenty turns let work that is
      // already queued run without the test waiting for a check that should not come.
      for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
      EXPECT_TRUE(updates.canCheck());
      EXPECT_TRUE(offers.versions.empty());
    }
    // Also catches a check that was made twice, or one whose result was dropped without an offer.
    EXPECT_EQ(server().requests("/auto.xml").size() - before, c.checks ? 1u : 0u);
    EXPECT_EQ(offers.asked, 0);  // asked on the first launch only
  }
}

// The download cases and the install cases are separate: the first go through Updates and its
// signature check, the second call installUpdate directly, which is given no signature.
TEST_F(UpdatesTest, BadSignaturesWrongLengthsAndBrokenBundlesAreRefused) {
  server().serve("r.tar.gz", archive);
  Updates updates(inputs(trialInfo()));
  // Built by hand so that one field at a time can be wrong, without a feed in between.
  UpdateItem it;
  it.version = "0.2.0";
  it.url = server().url("/r.tar.gz");
  it.length = static_cast<std::int64_t>(archive.size());

  // A genuine signature by the right key, but over other bytes.
  it.signature = key.sign(archive + "x");
  EXPECT_EQ(download(updates, it), "The update is damaged or not signed by Quorvel’s makers.");
  SigningKey other;
  // The reverse: the right bytes, signed by a key the build does not name.
  it.signature = other.sign(archive);
  EXPECT_EQ(download(updates, it), "The update is damaged or not signed by Quorvel’s makers.");
  it.signature = key.sign(archive);
  // The signature is good from here on, so only the length is wrong. With one byte fewer
  // announced, the transfer itself is refused for sending too much.
  it.length = static_cast<std::int64_t>(archive.size()) - 1;
  EXPECT_EQ(download(updates, it),
            "The update couldn’t be downloaded: the server sent more than announced.");
  // With one byte more announced the transfer ends short. That is noticed afterwards and reported
  // like a damaged file.
  it.length = static_cast<std::int64_t>(archive.size()) + 1;
  EXPECT_EQ(download(updates, it), "The update is damaged or not signed by Quorvel’s makers.");
  // A refused download has to be deleted, or the four attempts above would leave files here.
  EXPECT_TRUE(fs::is_empty(inputs(trialInfo()).downloadDir));

  // A signed archive whose Quorvel does not start, or names another version,
  // never replaces the bundle.
  for (const std::string& script :
       {std::string("#!/bin/sh\nexit 3\n"), std::string("#!/bin/sh\necho 'Quorvel 0.1.5'\n")}) {
    const fs::path broken = fs::path(tmp.path()) / "broken";
    fs::remove_all(broken);
    makeBundle(broken, "0.2.0");
    // Replaces the script but leaves info.json saying 0.2.0, so the fault can only be found by
    // running the executable.
    mt::writeFile(broken / "Quorvel", script);
    fs::permissions(broken / "Quorvel", fs::perms::owner_all);
    const fs::path file = fs::path(tmp.path()) / "broken.tar.gz";
    // The comma operator runs archiveOf first, which writes the archive, then discards its bytes
    // and passes the path. The inner parentheses keep that comma from separating two arguments.
    EXPECT_THROW(
        installUpdate(bundle.string(), (archiveOf(broken, file), file.string()), "0.2.0", "0.1.0"),
        UpdateInstallError);
    EXPECT_EQ(runVersion((bundle / "Quorvel").string()), "Quorvel 0.1.0");
  }
}

TEST_F(UpdatesTest, ABundleInAFolderThisUserCannotChangeIsNotReplaced) {
  if (::geteuid() == 0) {
    // Root writes everywhere; try as nobody in a child.
    const pid_t pid = ::fork();
    // Exit codes carry the child's answer: 0 for not replaceable, 1 for replaceable, 2 when the
    // change of user failed. It leaves through _exit so that the fixture's destructors do not
    // delete the parent's files.
    if (pid == 0) {
      // Opens the temporary folder to everyone so that nobody can reach the bundle. Apps keeps its
      // own mode, and that is what is being judged.
      fs::permissions(tmp.path(), fs::perms::all, fs::perm_options::add);
      // The group goes first: once the user is no longer root, the process may not change its
      // group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(bundleReplaceable(bundle.string()) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    // Replacing a bundle means creating and renaming entries in its parent folder, which takes
    // write permission there. Read and execute still let the bundle be found.
    fs::permissions(bundle.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(bundleReplaceable(bundle.string()));
    // Restored so that the temporary folder can be deleted afterwards.
    fs::permissions(bundle.parent_path(), fs::perms::owner_all);
  }
}

// For each install step, a child process stops itself there and is then killed. A killed process
// runs no cleanup, so what is on disk is just what the install had done so far.
TEST_F(UpdatesTest, AKillAtEveryStepOfAnInstallLeavesABundleThatStarts) {
  const fs::path file = fs::path(tmp.path()) / "new.tar.gz";
  for (int step = 0; step <= 4; ++step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      installUpdate(bundle.string(), file.string(), "0.2.0", "0.1.0", [step](InstallStep s) {
        // SIGSTOP cannot be caught or ignored, so the child halts within the callback and goes no
        // further until the parent acts.
        if (static_cast<int>(s) == step) ::raise(SIGSTOP);
      });
      ::_exit(0);
    }
    int status = 0;
    // WUNTRACED makes waitpid return for a child that has stopped, not just for one that has
    // ended.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    // An install that failed or finished without reporting this step would have ended instead, and
    // the round would prove nothing.
    ASSERT_TRUE(WIFSTOPPED(status)) << step;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    const std::string version = runVersion((bundle / "Quorvel").string());
    EXPECT_TRUE(version == "Quorvel 0.1.0" || version == "Quorvel 0.2.0") << step << version;
    // The swap is the dividing line: a kill at an earlier step must leave the old version, a kill
    // at the swap or later the new one.
    EXPECT_EQ(version == "Quorvel 0.2.0", step >= static_cast<int>(InstallStep::swapped)) << step;
    // Put the old bundle back for the next step.
    fs::remove_all(bundle);
    // Only the bundle is put back. Whatever the killed install left elsewhere in Apps stays, so
    // that the last install has to deal with it.
    makeBundle(bundle, "0.1.0");
  }
  // The next install clears what the killed ones left and succeeds.
  installUpdate(bundle.string(), file.string(), "0.2.0", "0.1.0");
  EXPECT_EQ(runVersion((bundle / "Quorvel").string()), "Quorvel 0.2.0");
  std::vector<std::string> siblings;
  for (const auto& e : fs::directory_iterator(bundle.parent_path()))
    siblings.push_back(e.path().filename());
  EXPECT_EQ(siblings, std::vector<std::string>{"Quorvel"});
}

// --- what a release must be before it replaces the bundle ------------------

bool openSSLVerifies(const std::string& data, const std::string& signature,
                     const std::string& publicKey) {
  // A second opinion on the updater's own verification, using OpenSSL's high-level calls. No key
  // results when the bytes do not have the length Ed25519 needs.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Both calls are compared with 1 because OpenSSL reports failure with zero or a negative number,
  // and a negative one would count as true. The digest is null since Ed25519 does its own hashing.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The same signature with L, the group order, added to S: the same point
// equation holds, but only S below L is a signature.
std::string plusGroupOrder(std::string signature) {
  // Least significant byte first, the order in which a signature stores S in its second half, so
  // the loop can add from index 0 upwards.
  static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                          0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                          0,    0,    0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The cast keeps a byte above 0x7f from being added as a negative number. For example 0x20 +
    // 0xed is 0x10d: 0x0d is stored and 1 carried into the next byte.
    const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // No carry is lost for a genuine signature: S is below L and L is below 2^253, so the sum stays
  // under 2^254 and fits the 32 bytes.
  return signature;
}

// Every case is judged three ways, by OpenSSL, from a file and from memory, and all must match the
// table. A wrong expectation in the table therefore shows up too.
TEST(UpdateFeed, ASignatureCheckedFromAFileAgreesWithOpenSSL) {
  mt::TempDir tmp;
  SigningKey key, other;
  std::string identity(32, '\0');  // the neutral point: a key of small order
  identity[0] = 1;
  // An empty release, a tiny one and two above a mebibyte, one with an odd length and one a whole
  // number of mebibytes, so that reading in blocks meets both partial and full last blocks.
  for (const std::string& message :
       {std::string(), std::string("a"), mt::patternBytes((1 << 20) + 3),
        mt::patternBytes(3 << 20, 9)}) {
    const fs::path file = fs::path(tmp.path()) / "release";
    mt::writeFile(file, message);
    const std::string good = key.sign(message);
    // Takes the text by value, so the caller's copy stays intact, and changes a single bit.
    auto flipped = [](std::string text, size_t at) {
      text[at] = static_cast<char>(text[at] ^ 0x01);
      return text;
    };
    struct Case {
      const char* what;
      std::string data, signature, publicKey;
      bool valid;
    };
    // The first 32 bytes of a signature are R and the last 32 are S, so index 3 falls in the one
    // and index 40 in the other. Each refused case changes just the data, the signature or the
    // key.
    std::vector<Case> cases = {
        {"the signed release", message, good, key.publicKey, true},
        {"one byte more", message + "x", good, key.publicKey, false},
        {"R changed", message, flipped(good, 3), key.publicKey, false},
        {"S changed", message, flipped(good, 40), key.publicKey, false},
        {"S plus the group order", message, plusGroupOrder(good), key.publicKey, false},
        {"another maker's key", message, good, other.publicKey, false},
        {"the neutral point as key", message, good, identity, false},
        {"a key of zeros", message, good, std::string(32, '\0'), false},
        {"a signature of zeros", message, std::string(64, '\0'), key.publicKey, false},
        {"a short signature", message, good.substr(0, 63), key.publicKey, false},
    };
    // An empty message has no byte to change, so this case is left out for it.
    if (!message.empty())
      cases.push_back(
          {"one byte changed", flipped(message, message.size() / 2), good, key.publicKey, false});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(message.size()) + " bytes");
      mt::writeFile(file, c.data);
      // The length always matches the case's own data. The longer release is thus refused for its
      // signature and not merely for its size.
      const auto length = static_cast<std::int64_t>(c.data.size());
      EXPECT_EQ(openSSLVerifies(c.data, c.signature, c.publicKey), c.valid);
      EXPECT_EQ(verifyReleaseFile(file.string(), length, c.signature, c.publicKey), c.valid);
      EXPECT_EQ(verifyRelease(c.data, length, c.signature, c.publicKey), c.valid);
    }
    // The last case may have left altered data in the file. The refusals below must come from the
    // length or the path, so the signed bytes go back first.
    mt::writeFile(file, message);
    const auto length = static_cast<std::int64_t>(message.size());
    EXPECT_FALSE(verifyReleaseFile(file.string(), length + 1, good, key.publicKey));
    // A file that is gone gives false, not an exception.
    EXPECT_FALSE(verifyReleaseFile(file.string() + ".gone", length, good, key.publicKey));
    // The link leads to the correctly signed file, so it is refused for being a link.
    fs::create_symlink(file, file.string() + ".link");
    EXPECT_FALSE(verifyReleaseFile(file.string() + ".link", length, good, key.publicKey));
    // Removed because creating the link again for the next message would throw if the name were
    // taken.
    fs::remove(file.string() + ".link");
  }
}

// Returns the number from a line such as \"VmRSS:   1234 kB\", in KiB: stol skips the blanks and
// stops at the unit. The colon in the comparison keeps a name from matching a longer one. A
// missing field gives -1.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(field) + ":", 0) == 0)
      return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

TEST_F(UpdatesTest, ALargeDownloadIsCheckedFromTheDiskNotHeldInMemory) {
  // A sparse file on the server's side: 192 MiB that cost no disk there.
  constexpr off_t kSize = off_t(192) << 20;
  const fs::path big = server().root() / "big.tar.gz";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extends the file without writing to it; the unwritten range reads as zeros.
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  Updates updates(inputs(trialInfo()));
  UpdateItem it;
  it.version = "0.2.0";
  it.url = server().url("/big.tar.gz");
  it.length = kSize;
  // The right key and the right length but another message, so the refusal can come only after the
  // whole file has been read, which is the part whose memory use matters.
  it.signature = key.sign("another release");
  // The peak resident set starts again from here.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Read after the reset, so the peak below covers the download and not earlier tests in the same
  // process.
  const long before = statusKiB("VmRSS");
  ASSERT_GT(before, 0);
  EXPECT_EQ(download(updates, it), "The update is damaged or not signed by Quorvel’s makers.");
  const long peak = statusKiB("VmHWM");
  // The server's folder is shared with other tests, so the file must not stay there.
  fs::remove(big);
  // Both figures are in KiB, so the limit is 64 MiB, a third of the download. Holding the 192 MiB
  // in memory even once would go well past it.
  EXPECT_LT(peak - before, 64 * 1024)
      << "resident " << before / 1024 << " MiB before, peak " << peak / 1024 << " MiB for a "
      << (kSize >> 20) << " MiB download";
  EXPECT_TRUE(fs::is_empty(inputs(trialInfo()).downloadDir));
}

// Sorted because a directory is listed in no fixed order. Hidden names are included, so a staging
// folder starting with a dot would be seen.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each archive is a complete, valid 0.2.0 bundle with one forbidden thing added, so the refusal
// cannot be due to the version or a missing file.
TEST_F(UpdatesTest, AnArchiveWithAnythingButFilesFoldersAndInnerLinksIsRefusedWhole) {
  // The folder that the escaping members aim at. It starts empty and must still be empty after
  // each case.
  const fs::path outside = fs::path(tmp.path()) / "outside";
  fs::create_directories(outside);
  // From the unpacked bundle's Resources/: bundle, staging folder, Apps, tmp.
  const std::string out = "../../../../outside";
  const fs::path file = fs::path(tmp.path()) / "hostile.tar.gz";
  struct Case {
    const char* what;
    std::function<void(ReleaseArchive&)> add;
  };
  // Device numbers are only written into the archive's headers, so making these cases needs no
  // privileges.
  const std::vector<Case> cases = {
      {"a character device",
       [](ReleaseArchive& a) { a.special("./Resources/null", AE_IFCHR, makedev(1, 3)); }},
      {"a block device",
       [](ReleaseArchive& a) { a.special("./Resources/disk", AE_IFBLK, makedev(7, 0)); }},
      {"a FIFO", [](ReleaseArchive& a) { a.special("./Resources/pipe", AE_IFIFO); }},
      {"an absolute name",
       [&](ReleaseArchive& a) { a.file((outside / "absolute").string(), "planted"); }},
      {"a name that climbs out",
       [](ReleaseArchive& a) { a.file("./Resources/../../escaped", "planted"); }},
      {"a link out of the bundle", [&](ReleaseArchive& a) { a.symlink("./Resources/out", out); }},
      {"an absolute link",
       [](ReleaseArchive& a) { a.symlink("./Resources/passwd", "/etc/passwd"); }},
      {"a link that climbs out through another link",
       [](ReleaseArchive& a) {
         // As text, \"../here/..\" from Resources goes up to the bundle, into here and back to the
         // bundle. On disk here is the bundle itself, so the last step goes above it. A check of
         // the text alone would let this pass.
         a.symlink("./here", ".");
         a.symlink("./Resources/up", "../here/..");  // inside as text, outside on disk
       }},
      {"a file written through a link",
       [&](ReleaseArchive& a) {
         // If the link were created and then followed, the file would land in the outside folder,
         // which is checked after each case.
         a.symlink("./Resources/out", out);
         a.file("./Resources/out/planted", "planted");
       }},
      {"a hard link", [](ReleaseArchive& a) { a.hardlink("./Resources/again", "./Quorvel"); }},
      {"a link to nothing", [](ReleaseArchive& a) { a.symlink("./Resources/gone", "missing"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope matters: the destructor finishes the gzip stream, and the installer must
      // not read the file before that.
      ReleaseArchive archive(file.string());
      archive.bundle("0.2.0");
      c.add(archive);
    }
    try {
      installUpdate(bundle.string(), file.string(), "0.2.0", "0.1.0");
      ADD_FAILURE() << "installed";
    } catch (const UpdateInstallError& error) {
      // The kind shows when the refusal came: during unpacking, and not later as a bad bundle once
      // its version was looked at.
      EXPECT_EQ(error.kind(), UpdateInstallError::Kind::unpackFailed);
      EXPECT_STREQ(error.what(), "the download could not be unpacked");
    }
    // The old bundle still starts and nothing lies beside it, so the archive was refused as a
    // whole and not merely without the offending member.
    EXPECT_EQ(runVersion((bundle / "Quorvel").string()), "Quorvel 0.1.0");
    EXPECT_EQ(namesIn(bundle.parent_path()), std::vector<std::string>{"Quorvel"});
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(tmp.path()) / "escaped")));
  }
}

// Special mode bits are dropped while ordinary permissions and links that stay inside the bundle
// are kept.
TEST_F(UpdatesTest, AnInstalledReleaseKeepsOnlyPermissionBitsAndItsInnerLinks) {
  const fs::path file = fs::path(tmp.path()) / "modes.tar.gz";
  {
    ReleaseArchive archive(file.string());
    // Three members carry one special bit each: 04000 on the executable, 01000 on the folder and
    // 02000 on the tool. They must arrive as 0755, 0775 and 0755.
    archive.bundle("0.2.0", "", 04755)
        .directory("./Helpers", 01775)
        .file("./Helpers/tool", "#!/bin/sh\n", 02755)
        .symlink("./Resources/current.json", "info.json")
        .symlink("./Helpers/resources", "../Resources")
        .symlink("./Helpers/later", "../Resources/later.txt")  // a member further on
        .file("./Resources/later.txt", "later");
  }
  installUpdate(bundle.string(), file.string(), "0.2.0", "0.1.0");
  EXPECT_EQ(runVersion((bundle / "Quorvel").string()), "Quorvel 0.2.0");
  auto mode = [](const fs::path& p) {
    // Looks at the entry itself and does not follow a link. The mask includes the three special
    // bits, so one that survived would make the comparison fail.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(bundle / "Quorvel"), 0755u);
  EXPECT_EQ(mode(bundle / "Helpers"), 0775u);
  EXPECT_EQ(mode(bundle / "Helpers/tool"), 0755u);
  EXPECT_EQ(fs::read_symlink(bundle / "Resources/current.json"), "info.json");
  // Reads through the folder link, which shows that it resolves inside the installed bundle and
  // not just that its text was kept.
  EXPECT_EQ(mt::readFile(bundle / "Helpers/resources/info.json"),
            mt::readFile(bundle / "Resources/info.json"));
  // The link came before its target in the archive, so a target that is missing when the link is
  // met is no reason to refuse it; one that never arrives is.
  EXPECT_EQ(mt::readFile(bundle / "Helpers/later"), "later");
}

// Covers archives from the real tar, besides those written through ReleaseArchive.
TEST_F(UpdatesTest, ReleasesThatTarMakesInstallWithGzipOrZstdInAFolderOrNot) {
  const fs::path release = fs::path(tmp.path()) / "release" / "Quorvel-0.2.0";
  makeBundle(release, "0.2.0");
  fs::create_symlink("info.json", release / "Resources/current.json");
  struct Case {
    const char* what;
    std::vector<std::string> tar;
  };
  // The name has no extension and serves both cases, so the compression has to be recognised from
  // the contents.
  const fs::path file = fs::path(tmp.path()) / "made-by-tar";
  // The first archive names its members from the dot; in the second they all start with
  // Quorvel-0.2.0/, and the installer has to look one folder down for the bundle.
  const std::vector<Case> cases = {
      {"zstd, the bundle at the top",
       {"tar", "--zstd", "-cf", file.string(), "-C", release.string(), "."}},
      {"gzip, the bundle in one folder",
       {"tar", "-czf", file.string(), "-C", release.parent_path().string(), "Quorvel-0.2.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case has installed 0.2.0, so without going back to 0.1.0 the second one could
    // pass without doing anything.
    fs::remove_all(bundle);
    makeBundle(bundle, "0.1.0");
    ASSERT_EQ(mt::runQuietly(c.tar), 0);
    installUpdate(bundle.string(), file.string(), "0.2.0", "0.1.0");
    EXPECT_EQ(runVersion((bundle / "Quorvel").string()), "Quorvel 0.2.0");
    EXPECT_EQ(fs::read_symlink(bundle / "Resources/current.json"), "info.json");
    EXPECT_EQ(namesIn(bundle.parent_path()), std::vector<std::string>{"Quorvel"});
  }
}

// The offered version must match both info.json and the printed version as text, and must be
// higher than the running one.
TEST_F(UpdatesTest, AReleaseMustBeExactlyTheOfferedVersionAndNewerThanTheRunningOne) {
  const fs::path file = fs::path(tmp.path()) / "release.tar.gz";
  struct Case {
    const char* what;
    // In order: what info.json names, what --version prints, what the feed offers and what is
    // running. The running version is only an argument here; the bundle on disk is 0.1.0
    // throughout the refusals.
    std::string named, printed, offered, running;
    bool installs;
  };
  // \"2.0\" and \"2\" compare as equal versions, yet the second case is refused for the spelling.
  // The installing case must stay last, because the refused ones expect to find 0.1.0 still in
  // place.
  const std::vector<Case> cases = {
      {"an older release listed under a newer number", "1.2.0", "1.2.0", "2", "1.3.0", false},
      {"info.json names another spelling", "2.0", "2.0", "2", "1.3.0", false},
      {"--version names another version", "2", "1.2.0", "2", "1.3.0", false},
      {"info.json names another version", "1.2.0", "2", "2", "1.3.0", false},
      {"the running version again", "1.3.0", "1.3.0", "1.3.0", "1.3.0", false},
      {"an older version offered as such", "1.2.0", "1.2.0", "1.2.0", "1.3.0", false},
      {"the newer version it says it is", "2", "2", "2", "1.3.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ReleaseArchive archive(file.string());
      archive.bundle(c.named, c.printed);
    }
    if (c.installs) {
      installUpdate(bundle.string(), file.string(), c.offered, c.running);
      EXPECT_EQ(runVersion((bundle / "Quorvel").string()), "Quorvel " + c.offered);
    } else {
      try {
        installUpdate(bundle.string(), file.string(), c.offered, c.running);
        ADD_FAILURE() << "installed";
      } catch (const UpdateInstallError& error) {
        // These archives unpack without trouble, so the refusal has to be about the bundle's
        // version and not about unpacking.
        EXPECT_EQ(error.kind(), UpdateInstallError::Kind::badBundle) << error.what();
      }
      EXPECT_EQ(runVersion((bundle / "Quorvel").string()), "Quorvel 0.1.0");
    }
    EXPECT_EQ(namesIn(bundle.parent_path()), std::vector<std::string>{"Quorvel"});
  }
}

// Shows that a valid signature is not enough: it covers the archive's bytes but not the version
// the feed puts beside them.
TEST_F(UpdatesTest, AnOldSignedReleaseRelabelledInTheFeedIsNotInstalled) {
  // The maker really signed 1.2.0; the feed lists those bytes as version 2.
  const fs::path file = fs::path(tmp.path()) / "old.tar.gz";
  {
    ReleaseArchive archive(file.string());
    archive.bundle("1.2.0");
  }
  const std::string bytes = mt::readFile(file);
  server().serve("Quorvel-1.2.0.tar.gz", bytes);
  server().serve("relabelled.xml",
                 appcast({item("2", server().url("/Quorvel-1.2.0.tar.gz"),
                               static_cast<std::int64_t>(bytes.size()), key.sign(bytes))}));
  Json feed = trialInfo();
  feed["updateFeedURL"] = server().url("/relabelled.xml");
  Updates::Inputs in = inputs(feed);
  // 1.3.0 lies between the release's real version and the one the feed claims, so installing it
  // would be a step back that looks like an update.
  in.currentVersion = "1.3.0";
  Updates updates(std::move(in));
  const CheckResult found = check(updates);
  ASSERT_EQ(found.kind, CheckResult::Kind::available) << found.error;
  EXPECT_EQ(found.item->version, "2");
  // The download succeeds since length and signature are both right. Only the installer, which
  // looks inside the bundle, can tell.
  ASSERT_EQ(download(updates, *found.item), std::nullopt);
  bool finished = false;
  std::optional<std::string> executable;
  std::string error;
  updates.install(*found.item, [&](std::optional<std::string> exe, std::string e) {
    executable = std::move(exe);
    error = std::move(e);
    finished = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return finished; }));
  EXPECT_FALSE(executable);
  // Only the beginning of the message is fixed; the reason after the colon is left open and
  // printed on failure.
  EXPECT_EQ(error.rfind("The update couldn’t be installed: ", 0), 0u) << error;
  EXPECT_EQ(runVersion((bundle / "Quorvel").string()), "Quorvel 0.1.0");
  EXPECT_EQ(namesIn(bundle.parent_path()), std::vector<std::string>{"Quorvel"});
  // The verified download has to go as well when its install fails.
  EXPECT_TRUE(fs::is_empty(inputs(feed).downloadDir));
}

TEST_F(UpdatesTest, ASettingsFileThatCannotBeParsedIsNeverOverwritten) {
  // A feed without items still makes a full check, which would normally store the time of the
  // check in the settings.
  server().serve("settings.xml", appcast({}));
  Json feed = trialInfo();
  feed["updateFeedURL"] = server().url("/settings.xml");
  const std::string path = inputs(feed).settingsPath;
  // The line without an equals sign is what breaks the file: the second text below differs from
  // this one only by lacking it, and is accepted.
  const std::string broken =
      "[Quorvel]\nreplyModel=system\n[Models]\nfile=/models/chosen.gguf\n"
      "a line the person typed by mistake\n[Updates]\nlastCheck=5\nfeedURL=https://x.example/\n";
  mt::writeFile(path, broken);
  {
    Updates updates(inputs(feed));
    // Unreadable settings do not stop a check; they only stop its time from being saved.
    EXPECT_EQ(check(updates).kind, CheckResult::Kind::upToDate);
  }
  // Compared after the updater is gone, so anything written while it shut down would count too.
  EXPECT_EQ(mt::readFile(path), broken);
  UpdaterPreferences prefs;
  prefs.hasLaunchedBefore = true;
  // save reports the refusal to its caller instead of replacing a file whose contents it could not
  // carry over.
  EXPECT_FALSE(prefs.save(path));
  EXPECT_EQ(mt::readFile(path), broken);

  // A file that parses keeps every other group, and the stored feed goes.
  mt::writeFile(path,
                "[Quorvel]\nreplyModel=system\n[Models]\nfile=/models/chosen.gguf\n"
                "[Updates]\nlastCheck=5\nfeedURL=https://x.example/\n");
  {
    Updates updates(inputs(feed));
    EXPECT_EQ(check(updates).kind, CheckResult::Kind::upToDate);
  }
  const core::Settings settings(path);
  EXPECT_EQ(settings.string("replyModel"), "system");
  EXPECT_EQ(settings.string("file", "Models"), "/models/chosen.gguf");
  EXPECT_FALSE(settings.string("feedURL", "Updates"));
  // The check has replaced the stored 5 with the current time, so the file really was rewritten
  // and the other groups survived that.
  EXPECT_GT(UpdaterPreferences::load(path).lastCheck, 5);
}

TEST_F(UpdatesTest, TheFirstLaunchAsksOnceAndChecksOnlyAfterAYes) {
  server().serve("first.xml",
                 appcast({item("0.3.0", server().url("/f.tar.gz"), 10, std::string(64, 's'))}));
  Json feed = trialInfo();
  feed["updateFeedURL"] = server().url("/first.xml");
  const std::string settings = inputs(feed).settingsPath;
  struct Asking : UpdatePresenter {
    std::vector<std::string> offers;
    // The callbacks are kept rather than called, so the test decides when the answer comes and can
    // look at the state before it.
    std::vector<std::function<void(std::optional<bool>)>> questions;
    void offer(const UpdateItem& it) override { offers.push_back(it.version); }
    void askToCheckAutomatically(std::function<void(std::optional<bool>)> answer) override {
      questions.push_back(std::move(answer));
    }
  };
  // Lets the updater's first turn run: a check would have begun by then.
  auto settle = [] {
    bool ran = false;
    core::postToMainAfter(0ms, [&ran] { ran = true; });
    pumpUntil([&] { return ran; });
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  };
  const auto requests = [&] { return server().requests("/first.xml").size(); };

  struct Case {
    // An empty answer means the question was closed without a choice.
    std::optional<bool> answer;
    bool checks;
  };
  for (const Case& c : std::vector<Case>{{true, true}, {false, false}, {std::nullopt, false}}) {
    SCOPED_TRACE(c.answer ? (*c.answer ? "yes" : "no") : "closed");
    // Without a settings file the next updater takes itself for a first launch.
    fs::remove(settings);
    const size_t before = requests();
    {
      Asking person;
      // The inner scope ends this updater before the next launch is imitated. It is declared after
      // the person it points to, so it goes first.
      Updates updates(inputs(feed));
      updates.setPresenter(&person);
      updates.scheduleAutomaticChecks(0ms);
      ASSERT_TRUE(pumpUntil([&] { return !person.questions.empty(); }));
      settle();
      EXPECT_EQ(person.questions.size(), 1u);
      EXPECT_EQ(requests(), before) << "checked before the answer";
      // Answers as the dialog would. After a yes the check starts without another launch.
      person.questions.front()(c.answer);
      if (c.checks) {
        ASSERT_TRUE(pumpUntil([&] { return !person.offers.empty(); }));
        EXPECT_EQ(person.offers, std::vector<std::string>{"0.3.0"});
      } else {
        EXPECT_TRUE(updates.canCheck());
        settle();
        EXPECT_TRUE(person.offers.empty());
      }
      EXPECT_EQ(requests() - before, c.checks ? 1u : 0u);
      const UpdaterPreferences prefs = UpdaterPreferences::load(settings);
      // Either answer marks the first launch as done. A question that was closed does not, which
      // is why the next launch asks again.
      EXPECT_EQ(prefs.hasLaunchedBefore, c.answer.has_value());
      if (c.answer) EXPECT_EQ(prefs.automaticallyChecks, *c.answer);
    }
    // The next launch asks only when the question went unanswered.
    {
      Asking person;
      // Reads the settings the first updater left, as a new start of the program would.
      Updates updates(inputs(feed));
      updates.setPresenter(&person);
      updates.scheduleAutomaticChecks(0ms);
      settle();
      EXPECT_EQ(person.questions.size(), c.answer ? 0u : 1u);
      EXPECT_TRUE(person.offers.empty());  // a day has not passed, or no yes
    }
    // Still counted from before the first launch, so the second one may add nothing. After a yes
    // the stored time is only moments old and no check is due.
    EXPECT_EQ(requests() - before, c.checks ? 1u : 0u);
  }

  // With nobody to ask, a first launch never checks.
  fs::remove(settings);
  // Without a presenter the question cannot be put, and consent is not assumed.
  const size_t before = requests();
  {
    Updates updates(inputs(feed));
    updates.scheduleAutomaticChecks(0ms);
    settle();
    EXPECT_TRUE(updates.canCheck());
  }
  EXPECT_EQ(requests(), before);
  // Not marked as launched, so a later start that does have a presenter can still ask.
  EXPECT_FALSE(UpdaterPreferences::load(settings).hasLaunchedBefore);
}

}  // namespace
}  // namespace quorvel::launch
