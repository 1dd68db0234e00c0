// ModelInstaller against a real store in a temporary directory and the real
// HTTPS test server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "models/FilePrimitives.h"
#include "models/ModelInstaller.h"
#include "tests/models/HttpsTestServer.h"

namespace ostrevo::models {
namespace {

using namespace ostrevo::models::testing;
using Phase = ModelInstaller::Phase;

}  // namespace

// Readable phases in failure messages.
void PrintTo(const ModelInstaller::Phase& p, std::ostream* os) {
  // The kind's number is the index, so the names must stand in the order in which Phase::Kind
  // declares its values. A kind added or moved there needs the same change here, or failures print
  // the wrong name or read past the end.
  static const char* names[] = {"downloading", "ready", "checking", "waitingForAnotherApp",
                                "verifying"};
  *os << names[static_cast<int>(p.kind)];
  if (p.kind == ModelInstaller::Phase::Kind::downloading)
    *os << " " << p.completed << "/" << p.total;
  if (p.kind == ModelInstaller::Phase::Kind::ready) *os << " " << p.entry;
}

namespace {

const char* kRev = "89abcdef0123456789abcdef0123456789abcdef";

// Members are built in the order they are declared: store needs dir, and config needs servers.
// They are destroyed in reverse, so the temporary directory goes after the store inside it.
class ModelInstallerTest : public ::testing::Test {
 protected:
  TestServers& servers = TestServers::shared();
  HttpsTestServer& server = servers.primary;
  TempDir dir;
  ModelStore store{dir / "store"};
  DownloadConfiguration config = [this] {
    DownloadConfiguration c;
    c.caBundlePath = servers.certs.caFile().string();
    return c;
  }();
  std::map<std::string, std::string> contents;
  std::string prefix;  // this test's folder on the server

  void SetUp() override {
    // The server is shared between tests, so the test's name keeps the files and the request
    // counts of one test apart from those of another.
    prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // A manifest of served files, each given as path and content.
  ModelManifest serveModel(const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& query = "") {
    // Size and digest are taken from the content itself, so the pins are right by construction and
    // a test that wants a mismatch has to damage the files on disk. The query goes into the pinned
    // URL but not into the served path: "A" with "?rate=65536" is served as prefix/A and counted
    // by requests("A").
    std::vector<ModelFile> pins;
    for (const auto& [path, content] : files) {
      server.serve(prefix + "/" + path, content);
      contents[path] = content;
      pins.emplace_back(path, static_cast<std::int64_t>(content.size()), sha256Hex(content),
                        server.url("/" + prefix + "/" + path + query));
    }
    return ModelManifest("owner/" + prefix, kRev, pins);
  }
  std::vector<HttpsTestServer::Request> requests(const std::string& path) const {
    return server.requests("/" + prefix + "/" + path);
  }

  // The installer may report from another thread than the one that reads the phases, hence the
  // mutex. The callback holds a pointer to the recorder, which must therefore outlive the
  // installer.
  struct Recorder {
    std::mutex mutex;
    std::vector<Phase> phases;
    ModelInstaller::OnPhase callback() {
      return [this](const Phase& p) {
        std::lock_guard lock(mutex);
        phases.push_back(p);
      };
    }
    bool saw(Phase::Kind kind) {
      std::lock_guard lock(mutex);
      for (const auto& p : phases)
        if (p.kind == kind) return true;
      return false;
    }
  };

  void expectInstalled(const ModelManifest& manifest, const fs::path& entry) {
    EXPECT_EQ(entry, store.entryURL(manifest));
    EXPECT_EQ(store.installedEntry(manifest), entry);
    for (const auto& file : manifest.files) {
      EXPECT_EQ(readFile(entry / file.path), contents[file.path]) << file.path;
      struct stat st;
      // lstat does not follow links, so a symbolic link in place of a pinned file fails the mode
      // check: Linux gives links mode 0777, not 0444.
      ASSERT_EQ(::lstat((entry / file.path).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0444u) << file.path;
    }
    EXPECT_FALSE(existsNoFollow(store.partialURL(manifest)));
    // The lock is free again.
    EXPECT_TRUE(ModelFileLock::tryAcquire(store.lockURL(manifest.entryName())).has_value());
  }
};

TEST_F(ModelInstallerTest, FreshInstallOfTwoFilesReportsPhasesInOrder) {
  // Progress counts across the whole model: 100 and 50 bytes make the total 150, and B's download
  // starts from the 100 that A has already brought.
  const auto manifest = serveModel({{"A", patternBytes(100, 1)}, {"dir/B", patternBytes(50, 2)}});
  Recorder rec;
  ModelInstaller installer(store, manifest, config, rec.callback());
  const auto entry = installer.install();
  expectInstalled(manifest, entry);
  // Each small body arrives in one piece, so the download reports once per file.
  const std::vector<Phase> expected = {
      Phase::checking(),
      Phase::downloading(0, 150),
      Phase::downloading(100, 150),  // A's bytes arrived
      Phase::downloading(100, 150),  // A verified
      Phase::downloading(100, 150),  // before B
      Phase::downloading(150, 150),  // B's bytes arrived
      Phase::downloading(150, 150),  // B verified
      Phase::verifying(),
      Phase::ready(entry),
  };
  EXPECT_EQ(rec.phases, expected);
  const auto record = store.readEntryRecord(manifest.entryName());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, manifest);
}

TEST_F(ModelInstallerTest, IntactEntryIsOnlyVerified) {
  const auto manifest = serveModel({{"A", patternBytes(300, 3)}});
  ModelInstaller(store, manifest, config).install();
  ASSERT_EQ(requests("A").size(), 1u);

  Recorder rec;
  const auto entry = ModelInstaller(store, manifest, config, rec.callback()).install();
  EXPECT_EQ(rec.phases,
            (std::vector<Phase>{Phase::checking(), Phase::verifying(), Phase::ready(entry)}));
  EXPECT_EQ(requests("A").size(), 1u);  // nothing downloaded
}

TEST_F(ModelInstallerTest, AnEntryHandedOutIsKeptFromCollectionUntilItIsClaimed) {
  // Installed, claimed and released by another application long ago: the
  // installer that finds it gives it a new grace period, so a collection
  // before this caller records its uses does not take it away.
  const auto manifest = serveModel({{"A", patternBytes(300, 4)}});
  ModelInstaller(store, manifest, config).install();
  // An application's record is replaced as a whole: the empty list in the second call takes back
  // the claim made by the first. After that no application uses the entry, and what keeps it is
  // the grace period renewed by the next install.
  store.recordUses("com.ostrevo.other", {manifest});
  store.recordUses("com.ostrevo.other", {});
  const auto entry = ModelInstaller(store, manifest, config).install();
  EXPECT_TRUE(store.collectGarbage().empty());
  EXPECT_EQ(store.installedEntry(manifest), entry);
}

TEST_F(ModelInstallerTest, DamagedEntriesAreTrashedAndInstalledAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& entry, const ModelManifest&)> damage;
  };
  const std::vector<Case> cases = {
      {"record missing",
       [this](const fs::path&, const ModelManifest& m) {
         fs::remove(store.entriesDirectory() / (m.entryName() + ".json"));
       }},
      {"content changed at the same size",
       [](const fs::path& entry, const ModelManifest&) {
         ::chmod((entry / "A").c_str(), 0644);
         // Installed files have mode 0444, so the file is made writable first. It keeps its 300
         // bytes, which leaves a size check nothing to find; the digest has to catch the change.
         writeFile(entry / "A", std::string(300, 'q'));
       }},
      {"an extra file",
       [](const fs::path& entry, const ModelManifest&) { writeFile(entry / ".extra", "x"); }},
  };
  const auto manifest = serveModel({{"A", patternBytes(300, 4)}});
  const auto entry = ModelInstaller(store, manifest, config).install();
  // One request from the first install, then one more for each case: 2, 3 and 4. A count that
  // stays behind would mean the damaged entry had been accepted or its content reused.
  size_t fetched = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(entry, manifest);
    ModelInstaller(store, manifest, config).install();
    ++fetched;
    expectInstalled(manifest, entry);
    EXPECT_EQ(requests("A").size(), fetched);
  }
}

TEST_F(ModelInstallerTest, PartialDirectoryIsPrunedTrimmedAndResumed) {
  const auto manifest = serveModel(
      {{"A", patternBytes(4000, 5)}, {"B", patternBytes(3000, 6)}, {"C", patternBytes(2000, 7)}});
  const fs::path partial = store.partialURL(manifest);
  store.ensureLayout();
  fs::create_directories(partial);
  writeFile(dir / "outside", "must survive");
  // Following this link would write the download into the file outside the store. The installer
  // has to remove the link itself and start A from nothing.
  fs::create_symlink(dir / "outside", partial / "A");  // a link at a pinned path
  writeFile(partial / "B", contents["B"].substr(0, 1200));    // shorter: resumed
  // Eight characters more than the pinned 2000. A partial longer than its pin cannot be a
  // beginning of it, so it is dropped rather than resumed.
  writeFile(partial / "C", contents["C"] + "too long");       // longer: fetched again
  writeFile(partial / "extra.bin", "not pinned");
  writeFile(partial / "sub" / "nested", "not pinned either");

  const auto entry = ModelInstaller(store, manifest, config).install();
  expectInstalled(manifest, entry);
  EXPECT_EQ(readFile(dir / "outside"), "must survive");
  EXPECT_FALSE(existsNoFollow(entry / "extra.bin"));
  ASSERT_EQ(requests("A").size(), 1u);
  EXPECT_FALSE(requests("A")[0].range.has_value());
  ASSERT_EQ(requests("B").size(), 1u);
  // B had 1200 of its 3000 bytes, so the range asks for the other 1800.
  EXPECT_EQ(requests("B")[0].range, "bytes=1200-");
  ASSERT_EQ(requests("C").size(), 1u);
  EXPECT_FALSE(requests("C")[0].range.has_value());
}

TEST_F(ModelInstallerTest, CorruptFullSizePartialFailsThenDownloadsAgain) {
  const auto manifest = serveModel({{"A", patternBytes(100, 8)}, {"w/B", patternBytes(500, 9)}});
  const fs::path partial = store.partialURL(manifest);
  store.ensureLayout();
  // The size is right, so there is nothing to ask the server for, and the wrong content shows only
  // when the file is hashed.
  writeFile(partial / "w" / "B", std::string(500, 'x'));

  ModelInstaller installer(store, manifest, config);
  try {
    installer.install();
    FAIL() << "no error";
  } catch (const ModelStoreError& e) {
    EXPECT_EQ(e, ModelStoreError::integrity("w/B"));
  }
  EXPECT_FALSE(existsNoFollow(partial / "w" / "B"));
  // A comes first in the manifest, so it was downloaded and verified before w/B failed. Deleting
  // just the refused file is what lets the second install fetch w/B alone.
  EXPECT_EQ(readFile(partial / "A"), contents["A"]);  // the good file stays
  EXPECT_TRUE(requests("w/B").empty());

  const auto entry = installer.install();
  expectInstalled(manifest, entry);
  EXPECT_EQ(requests("w/B").size(), 1u);
  EXPECT_EQ(requests("A").size(), 1u);  // verified again, not fetched again
}

TEST_F(ModelInstallerTest, AdoptionOnTheSameFileSystemMovesTheSource) {
  const auto manifest = serveModel({{"A", patternBytes(700, 10)}, {"B", patternBytes(70, 11)}});
  const fs::path source = dir / "mine.bin";
  writeFile(source, contents["A"]);
  // The inode number identifies the file on its file system. A rename keeps it, while a copy made
  // beside the source gets another.
  struct stat before;
  ASSERT_EQ(::lstat(source.c_str(), &before), 0);

  const auto entry = ModelInstaller(store, manifest, config).install({{"A", source}});
  expectInstalled(manifest, entry);
  EXPECT_FALSE(existsNoFollow(source));
  struct stat after;
  ASSERT_EQ(::lstat((entry / "A").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // moved, not copied
  EXPECT_TRUE(requests("A").empty());
  EXPECT_EQ(requests("B").size(), 1u);
}

TEST_F(ModelInstallerTest, AdoptionFromAnotherFileSystemCopiesAndRemovesTheSource) {
  const fs::path mountPoint = dir / "other-volume";
  fs::create_directories(mountPoint);
  if (::mount("ostrevo-test", mountPoint.c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (errno " << errno << "); needs CAP_SYS_ADMIN";
  // Declared after the mount succeeds, so it also runs when an ASSERT returns early, and before
  // the fixture deletes dir. MNT_DETACH lets the unmount go through even while something still has
  // the volume open.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  const auto manifest = serveModel({{"A", patternBytes(9000, 12)}});
  const fs::path source = mountPoint / "mine.bin";
  writeFile(source, contents["A"]);
  struct stat src, storeDir;
  ASSERT_EQ(::lstat(source.c_str(), &src), 0);
  store.ensureLayout();
  ASSERT_EQ(::lstat(store.root().c_str(), &storeDir), 0);
  // Proves the setup: with two devices a rename cannot work, so the install below has to take the
  // copying way.
  ASSERT_NE(src.st_dev, storeDir.st_dev);

  const auto entry = ModelInstaller(store, manifest, config).install({{"A", source}});
  expectInstalled(manifest, entry);
  EXPECT_FALSE(existsNoFollow(source));
  EXPECT_TRUE(requests("A").empty());
}

TEST_F(ModelInstallerTest, AdoptingSomethingThatIsNotAFileFails) {
  const auto manifest = serveModel({{"A", patternBytes(10, 13)}});
  writeFile(dir / "real", contents["A"]);
  fs::create_symlink(dir / "real", dir / "link");
  // The link points to a file with exactly the right bytes and is refused all the same: adoption
  // moves its source, and a moved link would leave the content outside the store.
  for (const fs::path& source : {dir / "missing", dir / "link", fs::path(dir.path())}) {
    SCOPED_TRACE(source.string());
    try {
      ModelInstaller(store, manifest, config).install({{"A", source}});
      FAIL() << "no error";
    } catch (const ModelStoreError& e) {
      EXPECT_EQ(e, ModelStoreError::unavailable("A to adopt is not a file"));
    }
    EXPECT_TRUE(ModelFileLock::tryAcquire(store.lockURL(manifest.entryName())).has_value());
  }
  EXPECT_EQ(readFile(dir / "real"), contents["A"]);
}

TEST_F(ModelInstallerTest, CancelledDownloadKeepsItsBytesAndFreesTheLock) {
  const std::string big = patternBytes(3 << 20, 14);
  const auto manifest = serveModel({{"A", big}}, "?rate=65536");
  std::stop_source stop;
  ModelInstaller installer(store, manifest, config, [&](const Phase& p) {
    // The first downloading report has 0 bytes completed. Waiting for a later one makes sure that
    // something has arrived that can be kept.
    if (p.kind == Phase::Kind::downloading && p.completed > 0) stop.request_stop();
  });
  EXPECT_THROW(installer.install(stop.get_token()), CancellationError);
  const auto kept = fs::file_size(store.partialURL(manifest) / "A");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, big.size());
  EXPECT_TRUE(ModelFileLock::tryAcquire(store.lockURL(manifest.entryName())).has_value());
}

TEST_F(ModelInstallerTest, CancelledAtTheLastByteOrWhileVerifyingAnEntry) {
  const auto manifest = serveModel({{"A", patternBytes(6000, 17)}});
  const fs::path partial = store.partialURL(manifest);
  {
    // Stopped as the last bytes arrive, before the transfer is done: still a
    // cancelled download, so the bytes stay and the next install only hashes them.
    std::stop_source stop;
    ModelInstaller installer(store, manifest, config, [&](const Phase& p) {
      if (p == Phase::downloading(6000, 6000)) stop.request_stop();
    });
    EXPECT_THROW(installer.install(stop.get_token()), CancellationError);
    EXPECT_EQ(fs::file_size(partial / "A"), 6000u);
    EXPECT_TRUE(ModelFileLock::tryAcquire(store.lockURL(manifest.entryName())).has_value());
  }
  const auto entry = ModelInstaller(store, manifest, config).install();
  EXPECT_EQ(requests("A").size(), 1u);
  {
    // An existing entry being verified is left alone when that is cancelled.
    std::stop_source stop;
    ModelInstaller installer(store, manifest, config, [&](const Phase& p) {
      if (p.kind == Phase::Kind::verifying) stop.request_stop();
    });
    EXPECT_THROW(installer.install(stop.get_token()), CancellationError);
    EXPECT_EQ(store.installedEntry(manifest), entry);
    EXPECT_TRUE(ModelFileLock::tryAcquire(store.lockURL(manifest.entryName())).has_value());
  }
}

TEST_F(ModelInstallerTest, OnlyAMismatchDeletesACompletePartialFile) {
  // A complete file in the partial directory is hashed before anything is
  // downloaded; a hash that stops for any reason but a wrong digest keeps it.
  struct ClearSeams {
    // The seams are global to the process. Resetting them on the way out keeps a failing read from
    // reaching later tests, whatever way this one ends.
    ~ClearSeams() { fileCallSeams() = {}; }
  } clear;
  const std::string content = patternBytes(6 << 20, 21);  // two hash chunks
  const auto manifest = serveModel({{"A", content}});
  const fs::path file = store.partialURL(manifest) / "A";
  writeFile(file, content);
  // The first case stops this source for good. The second installs without a token, so that stop
  // does not reach it.
  std::stop_source stop;
  struct Case {
    const char* what;
    std::function<ssize_t(int, void*, size_t)> read;
    std::function<void()> expectError;
  };
  const std::vector<Case> cases = {
      {"cancelled while hashing",
       [&](int fd, void* buffer, size_t size) {
         // The read itself still succeeds with the real bytes, so the stop alone can end the hash.
         // It comes with the first chunk, while another is still to be read.
         stop.request_stop();
         return ::read(fd, buffer, size);
       },
       [&] {
         EXPECT_THROW(ModelInstaller(store, manifest, config).install(stop.get_token()),
                      CancellationError);
       }},
      {"a read error while hashing",
       [](int, void*, size_t) -> ssize_t {
         errno = EIO;
         return -1;
       },
       [&] {
         EXPECT_EQ(storeError([&] { ModelInstaller(store, manifest, config).install(); }),
                   ModelStoreError::unavailable("cannot read A"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fileCallSeams().read = c.read;
    c.expectError();
    fileCallSeams() = {};
    EXPECT_EQ(readFile(file), content);
    EXPECT_TRUE(ModelFileLock::tryAcquire(store.lockURL(manifest.entryName())).has_value());
  }
  // The next install only hashes what is there.
  const auto entry = ModelInstaller(store, manifest, config).install();
  expectInstalled(manifest, entry);
  EXPECT_TRUE(requests("A").empty());
}

TEST_F(ModelInstallerTest, CancelledWhileWaitingForTheLock) {
  const auto manifest = serveModel({{"A", patternBytes(10, 15)}});
  store.ensureLayout();
  // Held until the test ends, so the installer can never get past the wait.
  auto held = ModelFileLock::tryAcquire(store.lockURL(manifest.entryName()));
  ASSERT_TRUE(held.has_value());

  Recorder rec;
  std::stop_source stop;
  std::atomic<bool> cancelled{false};
  std::thread worker([&] {
    try {
      ModelInstaller(store, manifest, config, rec.callback()).install(stop.get_token());
    } catch (const CancellationError&) {
      cancelled = true;
    }
  });
  // Polls for at most 600 times 50 ms, 30 seconds. If the phase never comes, the loop still ends
  // and the comparison of the phases below fails.
  for (int i = 0; i < 600 && !rec.saw(Phase::Kind::waitingForAnotherApp); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  worker.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(rec.phases, (std::vector<Phase>{Phase::checking(), Phase::waitingForAnotherApp()}));
  EXPECT_TRUE(requests("A").empty());
}

TEST_F(ModelInstallerTest, SecondInstallerWaitsOnceThenOnlyVerifies) {
  // Two installers in one process, each with its own lock open: the advisory
  // lock keeps them apart just as it does two processes.
  const auto manifest = serveModel({{"A", patternBytes(2 << 20, 16)}}, "?rate=1500000");
  Recorder first, second;
  std::thread one([&] { ModelInstaller(store, manifest, config, first.callback()).install(); });
  // A downloading report means that the first installer has the lock, so the second is sure to
  // meet it held. The rate keeps the 2 MiB download running long enough for that.
  for (int i = 0; i < 600 && !first.saw(Phase::Kind::downloading); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto entry = ModelInstaller(store, manifest, config, second.callback()).install();
  one.join();
  expectInstalled(manifest, entry);
  // Waiting is reported once however long it takes. After it the second installer looks again,
  // finds the finished entry and verifies it.
  EXPECT_EQ(second.phases, (std::vector<Phase>{Phase::checking(), Phase::waitingForAnotherApp(),
                                               Phase::verifying(), Phase::ready(entry)}));
  EXPECT_EQ(requests("A").size(), 1u);
}

}  // namespace
}  // namespace ostrevo::models
