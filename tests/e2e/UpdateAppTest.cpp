// The updater end to end: a copy of the real bundle, configured for a trial
// feed on a loopback HTTPS server, is asked "Check for Updates…" through its
// application action; the window offers the newer signed bundle, downloads
// and verifies it, installs it over the running bundle and restarts into it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "launch/UpdateFeed.h"
#include "launch/Updater.h"
#include "tests/e2e/AppFixture.h"
#include "tests/launch/SigningKey.h"
#include "tests/models/HttpsTestServer.h"

namespace quorvel::e2e {
namespace {

using namespace agent::testing;
using core::Json;
namespace fs = std::filesystem;
namespace mt = ostrevo::models::testing;

// The length is passed along, so raw key and signature bytes may contain zeros. GLib allocates the
// text, which is copied before it is freed.
std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Rewrites info.json inside a copied bundle. extra is merged after the version, so a bundleVersion
// in extra would win.
void setVersion(const fs::path& bundle, const std::string& version, const Json& extra) {
  const fs::path file = bundle / "Resources/info.json";
  Json info = Json::parse(mt::readFile(file));
  info["bundleVersion"] = version;
  info.update(extra);
  mt::writeFile(file, info.dump(2));
}

class UpdateAppTest : public AppFixture {};

TEST_F(UpdateAppTest, TheMenuCheckFindsVerifiesAndInstallsANewerBundleAndRestartsIntoIt) {
  mt::TestServers& servers = mt::TestServers::shared();
  const auto& server = servers.primary;
  launch::testing::SigningKey key;
  // Both copies get the same feed, public key and trust file. The key's other half signs the
  // archive below, so the installed copy can check the release against updatePublicKey.
  const Json settings = {{"QuorvelBuildChannel", "trial"},
                         {"updateFeedURL", server.url("/appcast.xml")},
                         {"updatePublicKey", base64(key.publicKey)},
                         {"updateTrustFile", servers.certs.caFile().string()}};

  // The installed copy (0.1.0) and the release (0.2.0), both the real bundle.
  const fs::path bundle = fs::path(tmp.path()) / "Apps/Quorvel";
  const fs::path release = fs::path(tmp.path()) / "release";
  fs::create_directories(bundle.parent_path());
  // cp -a keeps modes and symbolic links, so each copy still runs like the built bundle.
  for (const fs::path& copy : {bundle, release})
    ASSERT_EQ(mt::runQuietly({"cp", "-a", QUORVEL_BUNDLE_DIR, copy.string()}), 0);
  // The copies differ only in this version, and the release must have its number before it is
  // packed and signed.
  setVersion(bundle, "0.1.0", settings);
  setVersion(release, "0.2.0", settings);
  const fs::path archive = fs::path(tmp.path()) / "Quorvel-0.2.0.tar.gz";
  // Packing "." from inside the release folder puts the bundle's contents at the root of the
  // archive, with no "release" folder around them.
  ASSERT_EQ(mt::runQuietly(
                {"tar", "-I", "gzip -1", "-cf", archive.string(), "-C", release.string(), "."}),
            0);
  // The served file, the length and the signature all come from this one string. Packing again
  // after this point could change the bytes and break the match.
  const std::string bytes = mt::readFile(archive);
  server.serve("Quorvel-0.2.0.tar.gz", bytes);
  server.serve("appcast.xml",
               std::string(R"(<?xml version="1.0"?><rss version="2.0" xmlns:qv=")") +
                   launch::kUpdateNamespace +
                   R"("><channel><item><title>Quorvel 0.2.0</title><qv:version>0.2.0</qv:version>)"
                   R"(<description>Steadier exports.</description><enclosure url=")" +
                   server.url("/Quorvel-0.2.0.tar.gz") + "\" length=\"" +
                   std::to_string(bytes.size()) + "\" qv:edSignature=\"" + base64(key.sign(bytes)) +
                   "\"/></item></channel></rss>");

  // Not a first launch: no question about automatic checks comes up mid-test.
  mt::writeFile(fs::path(tmp.path()) / "config/Quorvel/settings.ini",
                "[Updates]\nhasLaunchedBefore=true\nautomaticallyChecks=false\n");
  app = spawnProcess({(bundle / "Quorvel").string()}, env, tmp.path() + "/app.log");
  // The app counts as up only once its page answers a status request, which is later than the
  // process merely existing.
  ASSERT_TRUE(pumpUntil([&] { return run({"status"}).status == 0; }, 120s))
      << "the page never answered; app log in " << tmp.path();
  // stat follows /proc/PID/exe to the running executable. Its inode is kept here to be compared
  // after the restart, when the path and the pid alone would look unchanged.
  struct stat before {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(app) + "/exe").c_str(), &before), 0);

  // Calls the app's exported actions over the session bus; call holds the method name followed by
  // its arguments.
  auto action = [&](std::vector<std::string> call) {
    std::vector<std::string> argv = {"/usr/bin/gdbus",
                                     "call",
                                     "--session",
                                     "--dest",
                                     "com.ostrevo.quorvel.mac",
                                     "--object-path",
                                     "/com/ostrevo/quorvel/mac",
                                     "--method"};
    argv.insert(argv.end(), call.begin(), call.end());
    return runProcess(argv, env);
  };
  // Describe answers with a nested tuple whose first field is the enabled flag, so a reply that
  // starts with "((true," means the action can be used. Activating it before that would have no
  // effect.
  ASSERT_TRUE(pumpUntil(
      [&] {
        return action({"org.gtk.Actions.Describe", "check-updates"}).out.rfind("((true,", 0) == 0;
      },
      60s))
      << "Check for Updates… never became enabled";
  // The empty array means no parameter and the empty dictionary means no platform data.
  ASSERT_EQ(action({"org.gtk.Actions.Activate", "check-updates", "[]", "{}"}).status, 0);

  // Waits up to 60 seconds for a visible window with exactly this title, and gives its id or none.
  // The anchors keep a longer title that merely contains the words from matching.
  auto windowNamed = [&](const std::string& title) {
    std::optional<std::string> id;
    pumpUntil(
        [&] {
          const auto found =
              linesOf(xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}).out);
          if (!found.empty()) id = found.front();
          return id.has_value();
        },
        60s);
    return id;
  };
  // Looks once without waiting, because it serves as the condition inside pressUntil, which does
  // the repeating.
  auto shownNamed = [&](const std::string& title) {
    return !linesOf(xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}).out).empty();
  };
  const auto offer = windowNamed("Update Available");
  ASSERT_TRUE(offer) << "no offer; app log in " << tmp.path();
  // Download Update; once taken, the same window shows the download (Return
  // there would cancel it), so only the offer itself is pressed again.
  ASSERT_TRUE(pressUntil(
      *offer, {"Return"}, [&] { return !shownNamed("Update Available"); },
      [&] { return shownNamed("Update Available"); }, 60s))
      << "Download Update led nowhere; app log in " << tmp.path();
  const auto ready = windowNamed("Ready to Install");
  ASSERT_TRUE(ready) << "the download was not verified; app log in " << tmp.path();
  // Exactly one request shows that pressing Return again on the offer did not start a second
  // download.
  EXPECT_EQ(server.requests("/Quorvel-0.2.0.tar.gz").size(), 1u);
  // Install and Restart: the question goes away once the press is taken.
  ASSERT_TRUE(pressUntil(
      *ready, {"Return"}, [&] { return !shownNamed("Ready to Install"); },
      [&] { return shownNamed("Ready to Install"); }, 60s))
      << "Install and Restart was never taken; app log in " << tmp.path();

  // The same process becomes the new bundle's Quorvel and its page answers.
  ASSERT_TRUE(pumpUntil(
      [&] {
        // The pid stays the same while the inode changes, which is what an exec of the newly
        // installed file looks like. The status request must succeed as well, since the inode
        // changes before the new page is ready.
        struct stat now {};
        return ::stat(("/proc/" + std::to_string(app) + "/exe").c_str(), &now) == 0 &&
               now.st_ino != before.st_ino && run({"status"}).status == 0;
      },
      120s))
      << "no restart into the new bundle; app log in " << tmp.path();
  EXPECT_EQ(Json::parse(mt::readFile(bundle / "Resources/info.json"))["bundleVersion"], "0.2.0");
  // Lists the folder that holds the bundle: the update must leave only "Quorvel" there, with no
  // staging or backup folder beside it.
  std::vector<std::string> siblings;
  for (const auto& entry : fs::directory_iterator(bundle.parent_path()))
    siblings.push_back(entry.path().filename());
  EXPECT_EQ(siblings, std::vector<std::string>{"Quorvel"});
}

TEST_F(UpdateAppTest, TheFirstLaunchAsksBeforeAnyCheckAndChecksAfterAYes) {
  mt::TestServers& servers = mt::TestServers::shared();
  const auto& server = servers.primary;
  launch::testing::SigningKey key;
  // A feed with no items is enough here, as the test only watches for the request and has no
  // update to offer.
  server.serve("first-launch.xml",
               std::string(R"(<?xml version="1.0"?><rss version="2.0" xmlns:qv=")") +
                   launch::kUpdateNamespace + R"("><channel></channel></rss>)");
  const fs::path bundle = fs::path(tmp.path()) / "Apps/Quorvel";
  fs::create_directories(bundle.parent_path());
  ASSERT_EQ(mt::runQuietly({"cp", "-a", QUORVEL_BUNDLE_DIR, bundle.string()}), 0);
  setVersion(bundle, "0.1.0",
             {{"QuorvelBuildChannel", "trial"},
              {"updateFeedURL", server.url("/first-launch.xml")},
              {"updatePublicKey", base64(key.publicKey)},
              {"updateTrustFile", servers.certs.caFile().string()}});
  const std::string settings = tmp.path() + "/config/Quorvel/settings.ini";
  ASSERT_FALSE(fs::exists(settings));  // never launched

  app = spawnProcess({(bundle / "Quorvel").string()}, env, tmp.path() + "/app.log");
  ASSERT_TRUE(pumpUntil([&] { return run({"status"}).status == 0; }, 120s))
      << "the page never answered; app log in " << tmp.path();
  const auto question = newWindow(windows());
  ASSERT_TRUE(question) << "no question about automatic checks; app log in " << tmp.path();
  // Compares window ids and not just titles, so another visible window called "Quorvel" cannot
  // stand in for the question.
  ASSERT_TRUE(pumpUntil(
      [&] {
        const auto shown = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel$"}).out);
        return std::find(shown.begin(), shown.end(), *question) != shown.end();
      },
      60s));
  screenshot("first-launch-question.png");
  // With the question still unanswered, the server must have seen no request and the settings must
  // not yet record a launch.
  EXPECT_TRUE(server.requests("/first-launch.xml").empty()) << "checked before asking";
  EXPECT_FALSE(launch::UpdaterPreferences::load(settings).hasLaunchedBefore);

  press(*question, {"Return"});  // Check Automatically
  ASSERT_TRUE(pumpUntil([&] { return !server.requests("/first-launch.xml").empty(); }, 60s))
      << "no check after the yes; app log in " << tmp.path();
  // Loaded once, without polling, so the answer has to be on disk by the time the feed request
  // arrives.
  const launch::UpdaterPreferences prefs = launch::UpdaterPreferences::load(settings);
  EXPECT_TRUE(prefs.hasLaunchedBefore);
  EXPECT_TRUE(prefs.automaticallyChecks);
  // Polled, unlike the two flags, because the time of the check may be saved only after the server
  // has seen the request.
  EXPECT_TRUE(pumpUntil([&] { return launch::UpdaterPreferences::load(settings).lastCheck > 0; }));
}

}  // namespace
}  // namespace quorvel::e2e
