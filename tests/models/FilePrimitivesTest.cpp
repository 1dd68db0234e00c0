/*
 * Exercises the file operations under a model store against a real temporary directory: locks,
 * directory creation, removal, atomic writes, bounded reads, digests and listings. Most tests set
 * up a tree, call one operation, then check both the reported error and what is left on disk.
 * Links get special attention, since an operation must act on the link itself or refuse it, not
 * follow it. Behaviour between processes is tested with a helper program that reports over its
 * output, or with a forked child that reports through its exit code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "models/FilePrimitives.h"
#include "models/RangedFileDownload.h"
#include "tests/models/StoreFixture.h"

namespace ostrevo::models {
namespace {

using namespace ostrevo::models::testing;

// Uses lstat, so a link reports its own mode and not its target's. If the call fails, the zeroed
// struct makes the result 0. The file type bits are included; callers mask with 07777 to compare
// permissions.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

// The helper prints "locked" or "busy" after trying the lock. Reading that line is what orders the
// two processes, so the test needs no sleeps.
TEST(ModelFileLock, ContendedAcrossProcesses) {
  TempDir dir;
  const auto file = dir / "e.lock";
  Child holder({MODELS_STORE_HELPER, "lock", file.string()});
  ASSERT_EQ(holder.readLine(), "locked");

  // A lock held elsewhere gives an empty result, not an exception.
  EXPECT_FALSE(ModelFileLock::tryAcquire(file).has_value());
  {
    // The same process conflicts with itself through a second open, too.
    Child other({MODELS_STORE_HELPER, "lock", file.string()});
    EXPECT_EQ(other.readLine(), "busy");
    EXPECT_EQ(other.wait(), 0);
  }
  // End of input lets the holder finish. Waiting for its exit guarantees that the lock is free
  // before the next attempt.
  holder.closeStdin();
  EXPECT_EQ(holder.wait(), 0);

  auto lock = ModelFileLock::tryAcquire(file);
  ASSERT_TRUE(lock.has_value());
  // The lock file is readable and writable by its owner alone.
  EXPECT_EQ(modeOf(file) & 07777, 0600u);
  Child blocked({MODELS_STORE_HELPER, "lock", file.string()});
  EXPECT_EQ(blocked.readLine(), "busy");
  lock->release();
  lock->release();  // a second release does nothing
  EXPECT_EQ(lock->descriptor(), -1);
  Child after({MODELS_STORE_HELPER, "lock", file.string()});
  EXPECT_EQ(after.readLine(), "locked");
}

// SIGKILL gives the holder no chance to clean up, so the lock must end with the process and not
// depend on the file being deleted.
TEST(ModelFileLock, KilledHolderLeavesNoStaleLock) {
  TempDir dir;
  const auto file = dir / "e.lock";
  Child holder({MODELS_STORE_HELPER, "lock", file.string()});
  ASSERT_EQ(holder.readLine(), "locked");
  holder.kill(SIGKILL);
  // The fixture reports death by a signal as 128 plus the signal number, as a shell does.
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  EXPECT_TRUE(ModelFileLock::tryAcquire(file).has_value());
  EXPECT_TRUE(existsNoFollow(file));  // lock files stay
}

// The target exists and is an ordinary file, so the link is the sole reason to refuse. The errno
// value is left out of the comparison and merely shown on failure.
TEST(ModelFileLock, RefusesALink) {
  TempDir dir;
  writeFile(dir / "target", "");
  fs::create_symlink(dir / "target", dir / "e.lock");
  const auto err = storeError([&] { ModelFileLock::tryAcquire(dir / "e.lock"); });
  EXPECT_EQ(err.kind(), ModelStoreError::Kind::unavailable);
  EXPECT_TRUE(err.payload().starts_with("cannot open lock e.lock (errno ")) << err.payload();
}

TEST(ModelFileLock, AcquireWaitsOnceAndHonoursCancellation) {
  TempDir dir;
  const auto file = dir / "e.lock";
  int unneeded = 0;
  ModelFileLock::acquire(file, std::chrono::milliseconds(20), [&] { ++unneeded; }).release();
  EXPECT_EQ(unneeded, 0);  // a free lock is taken without waiting

  auto held = ModelFileLock::tryAcquire(file);
  ASSERT_TRUE(held);

  // Released from another thread once acquire has said it waits: acquire
  // returns with one onWait.
  int waits = 0;
  // Fulfilled from the onWait callback, so the other thread cannot release the lock before acquire
  // has found it taken. Without this, acquire might succeed at once and never report a wait.
  std::promise<void> waiting;
  std::thread releaser([&, told = waiting.get_future()]() mutable {
    told.wait();
    held->release();
  });
  auto got = ModelFileLock::acquire(file, std::chrono::milliseconds(20), [&] {
    // A promise can be set just once and a second set_value would throw. The guard lets a repeated
    // callback show up as a wrong count instead.
    if (++waits == 1) waiting.set_value();
  });
  releaser.join();
  EXPECT_GE(got.descriptor(), 0);
  EXPECT_EQ(waits, 1);

  // Never released: a stop request ends the wait, even mid-sleep (it comes
  // once acquire has begun to wait an hour).
  std::stop_source stop;
  // The lock is still held here, now by got, so this acquire has to wait. If the stop request did
  // not interrupt the sleep, the test would hang for the hour.
  std::promise<void> sleeping;
  std::thread canceller([&, told = sleeping.get_future()]() mutable {
    told.wait();
    stop.request_stop();
  });
  EXPECT_THROW(ModelFileLock::acquire(file, std::chrono::hours(1), [&] { sleeping.set_value(); },
                                      stop.get_token()),
               CancellationError);
  canceller.join();
}

TEST(EnsureDirectory, CreatesInsideBaseOnly) {
  TempDir dir;
  const auto base = dir / "base";
  // Not even the base exists yet; the call creates it and each level below, all with mode 0700.
  const auto made = ensureDirectory(base / "a/b/c", base);
  EXPECT_EQ(made, base / "a/b/c");
  EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
  EXPECT_EQ(modeOf(base / "a/b") & 07777, 0700u);
  EXPECT_EQ(modeOf(base) & 07777, 0700u);

  // target == base only makes sure the base exists.
  EXPECT_EQ(ensureDirectory(dir / "other/x", dir / "other/x"), dir / "other/x");
  EXPECT_TRUE(fs::is_directory(dir / "other/x"));

  // The payload is the path the error must name. For a target outside the base that is the
  // normalised target, so base/../escaped is reported as dir/escaped. For a link or a file in the
  // way it is that component, not the full target.
  struct Case {
    const char* name;
    fs::path target;
    fs::path base;
    std::string payload;
  };
  writeFile(base / "file", "x");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", base / "link");
  // The base2 case fails if paths are compared as strings, because "base2/x" begins with "base";
  // the comparison has to go by whole components.
  const std::vector<Case> cases = {
      {"outside", dir / "outside", base, (dir / "outside").string()},
      {"dot-dot escape", base / "../escaped", base, (dir / "escaped").string()},
      {"sibling with base as prefix", dir / "base2/x", base, (dir / "base2/x").string()},
      {"through a link", base / "link/x", base, (base / "link").string()},
      {"through a file", base / "file/x", base, (base / "file").string()},
      {"base is a file", base / "file/x", base / "file", (base / "file").string()},
  };
  for (const auto& c : cases) {
    const auto err = storeError([&] { ensureDirectory(c.target, c.base); });
    EXPECT_EQ(err, ModelStoreError::unsafePath(c.payload)) << c.name << ": " << err.what();
  }
  // A refusal must come before anything is created, including behind the link.
  EXPECT_FALSE(existsNoFollow(dir / "outside"));
  EXPECT_FALSE(existsNoFollow(dir / "escaped"));
  EXPECT_FALSE(existsNoFollow(dir / "elsewhere/x"));

  // Several creators of one tree at once all succeed.
  std::vector<std::thread> creators;
  // An exception that left a thread function would terminate the whole test program, so failures
  // are counted and checked after the joins.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    creators.emplace_back([&] {
      try {
        ensureDirectory(base / "p/q/r/s/t", base);
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : creators) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(base / "p/q/r/s/t"));

  // The base itself may be reached through a link.
  fs::create_symlink(base, dir / "base-link");
  EXPECT_NO_THROW(ensureDirectory(dir / "base-link/a/d", dir / "base-link"));
  EXPECT_TRUE(fs::is_directory(base / "a/d"));
}

TEST(RemoveTree, RemovesTreesAndLinksNeverTheirTargets) {
  TempDir dir;
  // Removing what is not there counts as success, even when the parent is missing too.
  EXPECT_NO_THROW(removeTree(dir / "missing"));
  EXPECT_NO_THROW(removeTree(dir / "missing/deeper"));

  // A read-only tree with a link to precious data inside it.
  writeFile(dir / "precious/keep.txt", "keep");
  const auto tree = dir / "tree";
  writeFile(tree / "a/b/file", "x");
  writeFile(tree / "top", "y");
  fs::create_symlink(dir / "precious", tree / "a/link-to-dir");
  fs::create_symlink(dir / "precious/keep.txt", tree / "link-to-file");
  ::chmod((tree / "a/b/file").c_str(), 0444);
  ::chmod((tree / "a/b").c_str(), 0500);
  ::chmod((tree / "a").c_str(), 0500);
  ::chmod(tree.c_str(), 0500);
  // Mode 0500 forbids unlinking inside a directory, so the removal has to restore write permission
  // on the way down. Root is not bound by these modes, which is why the next test repeats this as
  // another user.
  removeTree(tree);
  EXPECT_FALSE(existsNoFollow(tree));
  EXPECT_EQ(readFile(dir / "precious/keep.txt"), "keep");

  // A link given directly is removed itself.
  fs::create_symlink(dir / "precious", dir / "direct");
  removeTree(dir / "direct");
  EXPECT_FALSE(existsNoFollow(dir / "direct"));
  EXPECT_TRUE(fs::exists(dir / "precious/keep.txt"));
}

// The child reports by exit code: 10 the user switch failed, 14 the tree could not be written, 11
// the tree was not read-only, 12 removeTree threw, 13 something was left, 0 success. It leaves
// through _exit, so neither the destructor of TempDir nor the test framework's shutdown runs a
// second time.
TEST(RemoveTree, EmptiesReadOnlyDirectoriesWithoutPrivileges) {
  // Root ignores directory modes, so the removal runs as another user in a child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  const auto home = dir / "nobody";
  fs::create_directories(home);
  ::chmod(dir.path().c_str(), 0711);  // the other user must reach its folder
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first; once the user id is dropped, the process may no longer switch
    // groups.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const auto tree = home / "tree";
    try {
      writeFile(tree / "a/b/file", "x");
    } catch (...) {
      ::_exit(14);
    }
    ::chmod((tree / "a/b/file").c_str(), 0444);
    ::chmod((tree / "a/b").c_str(), 0500);
    ::chmod((tree / "a").c_str(), 0500);
    ::chmod(tree.c_str(), 0500);
    // The tree really is read-only for this user.
    if (::unlink((tree / "a/b/file").c_str()) == 0) ::_exit(11);
    try {
      removeTree(tree);
    } catch (...) {
      ::_exit(12);
    }
    ::_exit(existsNoFollow(tree) ? 13 : 0);
  }
  int status = 0;
  // Reaping the child before the test ends also keeps the directory in place while the child still
  // works in it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MoveAside, RenamesIntoTrashThenRemoves) {
  TempDir dir;
  writeFile(dir / "item/inner", "x");
  moveAside(dir / "item", dir / "trash");
  EXPECT_FALSE(existsNoFollow(dir / "item"));
  ASSERT_TRUE(fs::is_directory(dir / "trash"));
  // The moved item is deleted, but the trash folder itself stays for the next use.
  EXPECT_TRUE(fs::is_empty(dir / "trash"));
  EXPECT_NO_THROW(moveAside(dir / "gone", dir / "trash"));

  // A trash that is a link is refused before anything moves.
  writeFile(dir / "item2", "x");
  fs::create_directories(dir / "real-trash");
  fs::create_symlink(dir / "real-trash", dir / "trash-link");
  // The check on the trash comes before the rename, so item2 must still be in its place
  // afterwards.
  EXPECT_EQ(storeError([&] { moveAside(dir / "item2", dir / "trash-link"); }).kind(),
            ModelStoreError::Kind::unsafePath);
  EXPECT_TRUE(existsNoFollow(dir / "item2"));
}

TEST(AtomicWrite, ReaderInAnotherProcessNeverSeesAMix) {
  TempDir dir;
  // Large enough that a plain rewrite would be seen half-done.
  const std::string a(1 << 20, 'a');
  // The contents differ in letter and in length, 1048576 against 1572864 bytes, so a mixed or
  // cut-off read matches neither.
  const std::string b(3 << 19, 'b');
  writeFile(dir / "a", a);
  writeFile(dir / "b", b);
  const auto target = dir / "record.json";
  // The target must exist before the reader starts, or its first read would find nothing.
  atomicWrite(a, target, 0644);
  Child reader({MODELS_STORE_HELPER, "reader", target.string(), (dir / "a").string(),
                (dir / "b").string(), (dir / "stop").string()});
  ASSERT_EQ(reader.readLine(), "ready");
  // Keep rewriting until the reader has read many times meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const std::string* last = &a;
  // Writes at least 200 times and then goes on until stop.busy appears, so a slow start of the
  // reader cannot make the test pass without overlapping reads. The deadline turns a reader that
  // never appears into a failure instead of an endless loop.
  for (int i = 0; i < 200 || !existsNoFollow(dir / "stop.busy"); ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader never got going";
    // Even rounds write b and odd ones a. As a is already in place, each round really changes the
    // content.
    last = i % 2 ? &a : &b;
    atomicWrite(*last, target, 0644);
  }
  writeFile(dir / "stop", "");
  const std::string result = reader.readLine();
  EXPECT_EQ(reader.wait(), 0) << result;
  EXPECT_TRUE(result.starts_with("reads ")) << result;

  // Nothing but the target and the fixture files is left.
  for (const auto& item : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(item.path().filename().string().starts_with(".")) << item.path();
  EXPECT_EQ(modeOf(target) & 07777, 0644u);
  EXPECT_EQ(readFile(target), *last);  // the last write wins
}

TEST(AtomicWrite, ModeIsExactAndFailuresLeaveNoTemporaryFile) {
  TempDir dir;
  // Under this mask a file created with 0644 would end up as 0600, so the exact mode has to be set
  // explicitly. The old mask is restored before the checks because it applies to the whole
  // process.
  const mode_t old = ::umask(0077);
  atomicWrite("x", dir / "f", 0644);
  ::umask(old);
  EXPECT_EQ(modeOf(dir / "f") & 07777, 0644u);

  // A directory at the target: the rename fails; the temporary file goes.
  fs::create_directories(dir / "occupied/child");
  // A file cannot be renamed over a directory, so this fails at the last step, when the temporary
  // file already exists and has to be cleaned up.
  EXPECT_EQ(storeError([&] { atomicWrite("new", dir / "occupied", 0644); }),
            ModelStoreError::unavailable("cannot replace occupied"));
  // No such directory: the open fails.
  EXPECT_EQ(storeError([&] { atomicWrite("new", dir / "nodir/f", 0644); }),
            ModelStoreError::unavailable("cannot write f"));
  for (const auto& item : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(item.path().filename().string().ends_with(".tmp")) << item.path();

  // A link at the target is replaced, not written through.
  writeFile(dir / "victim", "victim");
  fs::create_symlink(dir / "victim", dir / "linked");
  atomicWrite("new", dir / "linked", 0644);
  // The rename replaces the directory entry, so the link disappears and the file it pointed to
  // keeps its content.
  EXPECT_EQ(readFile(dir / "victim"), "victim");
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(readFile(dir / "linked"), "new");
}

TEST(ExcludeFromBackup, WritesTheTagOnce) {
  TempDir dir;
  excludeFromBackup(dir.path());
  const auto tag = dir / "CACHEDIR.TAG";
  const std::string first = readFile(tag);
  EXPECT_TRUE(first.starts_with("Signature: 8a477f597d28d172789f06886806bc55")) << first;
  // The inode number tells whether the file was replaced: writing a temporary file and renaming it
  // over the tag would normally give a different one, even with equal content.
  struct stat before {};
  ::lstat(tag.c_str(), &before);
  excludeFromBackup(dir.path());
  struct stat after {};
  ::lstat(tag.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // A wrong tag is replaced with a right one.
  writeFile(tag, "junk");
  excludeFromBackup(dir.path());
  EXPECT_TRUE(readFile(tag).starts_with("Signature: 8a477f597d28d172789f06886806bc55"));

  EXPECT_EQ(storeError([&] { excludeFromBackup(dir / "missing"); }),
            ModelStoreError::unavailable("cannot exclude missing from backup"));
}

TEST(ReadSmallFile, LimitsAndRefusals) {
  TempDir dir;
  // The limit is inclusive: 4194304 bytes are accepted and 4194305 are refused.
  constexpr std::int64_t limit = 4194304;
  // A missing file gives an empty optional, while an empty file gives an empty string; callers can
  // tell the two apart.
  EXPECT_FALSE(readSmallFile(dir / "missing", limit).has_value());
  writeFile(dir / "empty", "");
  EXPECT_EQ(readSmallFile(dir / "empty", limit), std::string());
  writeFile(dir / "exact", std::string(limit, 'x'));
  EXPECT_EQ(readSmallFile(dir / "exact", limit)->size(), static_cast<size_t>(limit));
  writeFile(dir / "over", std::string(limit + 1, 'x'));
  EXPECT_EQ(storeError([&] { readSmallFile(dir / "over", limit); }),
            ModelStoreError::invalidRecord("over"));
  fs::create_symlink(dir / "exact", dir / "link");
  EXPECT_EQ(storeError([&] { readSmallFile(dir / "link", limit); }),
            ModelStoreError::invalidRecord("link"));
  fs::create_directories(dir / "sub");
  EXPECT_EQ(storeError([&] { readSmallFile(dir / "sub", limit); }),
            ModelStoreError::invalidRecord("sub"));
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here. A
  // plain open would therefore hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(storeError([&] { readSmallFile(dir / "fifo", limit); }),
            ModelStoreError::invalidRecord("fifo"));
}

TEST(Sha256File, DigestsRefusalsAndCancellation) {
  TempDir dir;
  writeFile(dir / "empty", "");
  const auto empty = sha256File(dir / "empty");
  EXPECT_EQ(empty.bytes, 0);
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  writeFile(dir / "abc", "abc");
  EXPECT_EQ(sha256File(dir / "abc").sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Several chunks and a short tail.
  std::string big((4194304 * 2) + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  writeFile(dir / "big", big);
  const auto digest = sha256File(dir / "big");
  EXPECT_EQ(digest.bytes, static_cast<std::int64_t>(big.size()));
  // The file has 8400953 bytes. Hashing it piece by piece must give the same digest as hashing the
  // string in memory.
  EXPECT_EQ(digest.sha256, sha256Hex(big));

  std::stop_source stop;
  // The stop is requested before the call, so the digest must not be returned even though the file
  // is readable.
  stop.request_stop();
  EXPECT_THROW(sha256File(dir / "big", stop.get_token()), CancellationError);

  fs::create_symlink(dir / "abc", dir / "link");
  EXPECT_EQ(storeError([&] { sha256File(dir / "link"); }),
            ModelStoreError::unsafePath((dir / "link").string()));
  // Unlike readSmallFile, a missing file is an error here, and it is the same one as for a link.
  EXPECT_EQ(storeError([&] { sha256File(dir / "missing"); }),
            ModelStoreError::unsafePath((dir / "missing").string()));
}

TEST(VerifyFile, SizeAndDigestMustMatch) {
  TempDir dir;
  writeFile(dir / "f", "content");
  // The pin is named dir/f while the file on disk is just f. The errors below must carry the pin's
  // name, not the path that was read.
  const ModelFile good = pinned("dir/f", "content");
  EXPECT_NO_THROW(verifyFile(dir / "f", good));

  // Each pin is wrong in one respect only. "CONTENT" has the same 7 bytes in length but another
  // digest; the other pin keeps the right digest and claims 8 bytes.
  ModelFile wrongDigest = good;
  wrongDigest.sha256 = sha256Hex("CONTENT");
  ModelFile wrongSize = good;
  wrongSize.bytes = 8;
  for (const auto& pin : {wrongDigest, wrongSize})
    EXPECT_EQ(storeError([&] { verifyFile(dir / "f", pin); }), ModelStoreError::integrity("dir/f"));
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(storeError([&] { verifyFile(dir / "link", good); }),
            ModelStoreError::integrity("dir/f"));
  std::stop_source stop;
  stop.request_stop();
  // File and pin match, so the exception can come from the stop request alone.
  EXPECT_THROW(verifyFile(dir / "f", good, stop.get_token()), CancellationError);
}

TEST(ListFiles, RecordsEverythingButDirectoriesAndNeverEntersLinks) {
  TempDir dir;
  const auto root = dir / "root";
  writeFile(root / "a", "x");
  writeFile(root / "sub/b", "x");
  writeFile(root / ".hidden", "x");
  fs::create_directories(root / "empty/deeper");
  writeFile(dir / "outside/secret", "x");
  fs::create_symlink(dir / "outside", root / "sub/link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const auto files = listFiles(root);
  // Keys are paths relative to the root and values are the file type bits. The link appears as a
  // link, with nothing from outside below it, and the empty directories leave no entry at all.
  const std::map<std::string, mode_t> expected = {{"a", S_IFREG},
                                                  {"sub/b", S_IFREG},
                                                  {".hidden", S_IFREG},
                                                  {"sub/link", S_IFLNK},
                                                  {"fifo", S_IFIFO}};
  EXPECT_EQ(files, expected);
}

TEST(ListFiles, RefusesTreesDeeperThan32Levels) {
  TempDir dir;
  fs::path deep = dir / "root";
  // The root counts as depth 0, so the loop ends in a directory at depth 31. The limit applies to
  // directories: the file inside that one is still listed.
  for (int i = 1; i <= 31; ++i) deep /= "d";
  writeFile(deep / "f", "x");  // the directory at depth 31 is allowed
  EXPECT_EQ(listFiles(dir / "root").size(), 1u);
  fs::create_directories(deep / "d");  // depth 32, even empty, is refused
  const auto err = storeError([&] { listFiles(dir / "root"); });
  EXPECT_EQ(err, ModelStoreError::unsafePath((deep / "d").string()));
}

// Every primitive reaches its path from the store's directory one component at
// a time: a link in the middle (store/entries -> elsewhere) is refused with the
// primitive's own error, and nothing behind the link is read, written or
// removed. Run once with openat2 and once walking component by component.
TEST(NoFollowBelowTheBase, ALinkInAMiddleComponentIsRefusedByEveryPrimitive) {
  // The seams are shared by the whole process. Resetting them in a destructor keeps later tests
  // unaffected even if this one ends early through an exception.
  struct ClearSeams {
    ~ClearSeams() { fileCallSeams() = {}; }
  } clear;
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walking one component at a time" : "openat2");
    fileCallSeams().withoutOpenat2 = walk;
    TempDir dir;
    const fs::path store = dir / "store";
    const fs::path elsewhere = dir / "elsewhere";
    writeFile(elsewhere / "x", "keep");
    writeFile(elsewhere / "d" / "inner", "keep");
    fs::create_directories(store);
    fs::create_symlink(elsewhere, store / "entries");
    // Both paths lie inside the store when read as text; only opening them step by step reveals
    // that entries is a link.
    const fs::path x = store / "entries" / "x";
    const fs::path d = store / "entries" / "d";

    struct Case {
      const char* what;
      std::function<void()> action;
      ModelStoreError error;
    };
    // Each primitive reports the refusal in its own terms, so the expected errors differ. Most
    // name the requested path or its last component, but ensureDirectory names the link itself.
    const std::vector<Case> cases = {
        {"atomicWrite", [&] { atomicWrite("new", x, 0644, store); },
         ModelStoreError::unavailable("cannot write x")},
        {"atomicWrite of a new name",
         [&] { atomicWrite("new", store / "entries" / "y", 0644, store); },
         ModelStoreError::unavailable("cannot write y")},
        {"readSmallFile", [&] { readSmallFile(x, 100, store); },
         ModelStoreError::invalidRecord("x")},
        {"sha256File", [&] { sha256File(x, {}, store); }, ModelStoreError::unsafePath(x.string())},
        {"verifyFile", [&] { verifyFile(x, pinned("x", "keep"), {}, store); },
         ModelStoreError::integrity("x")},
        {"moveAside", [&] { moveAside(x, store / ".trash", store); },
         ModelStoreError::unsafePath(x.string())},
        {"removeTree", [&] { removeTree(d, store); },
         ModelStoreError::unavailable("cannot remove d")},
        {"listFiles", [&] { listFiles(d, store); }, ModelStoreError::unsafePath(d.string())},
        {"listDirectory", [&] { listDirectory(d, store); },
         ModelStoreError::unsafePath(d.string())},
        {"tryAcquire", [&] { ModelFileLock::tryAcquire(store / "entries" / "x.lock", store); },
         ModelStoreError::unavailable("cannot open lock x.lock (errno 40)")},
        {"ensureDirectory", [&] { ensureDirectory(d / "new", store); },
         ModelStoreError::unsafePath((store / "entries").string())},
        {"the download target",
         [&] {
           // The target is opened before any connection is made.
           RangedFileDownload(x, 10, nullptr, store).run("https://127.0.0.1:9/x", {});
         },
         ModelStoreError::unavailable("cannot write x")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(storeError(c.action), c.error);
    }
    // The two lookups do not throw; a path through the link simply gives no result.
    EXPECT_FALSE(statAt(x, store).has_value());
    EXPECT_FALSE(statBelow(store, "entries/x").has_value());
    // Behind the link everything is as it was.
    EXPECT_EQ(readFile(elsewhere / "x"), "keep");
    EXPECT_EQ(readFile(elsewhere / "d" / "inner"), "keep");
    // Just x and d may be there, so neither the new file y nor x.lock was created behind the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 2);
    // moveAside has to reject its source before it creates the trash folder.
    EXPECT_FALSE(existsNoFollow(store / ".trash"));

    // The same paths reached without the link work.
    fs::remove(store / "entries");
    // The real folder takes over the link's name, so x and d stay the same strings and now pass
    // through a true directory. This shows that the link caused the refusals, not the paths or
    // arguments.
    fs::rename(elsewhere, store / "entries");
    atomicWrite("new", x, 0644, store);
    EXPECT_EQ(readSmallFile(x, 100, store), "new");
    EXPECT_EQ(sha256File(x, {}, store).sha256, sha256Hex("new"));
    EXPECT_EQ(listDirectory(d, store), std::vector<std::string>{"inner"});
    moveAside(d, store / ".trash", store);
    EXPECT_FALSE(existsNoFollow(d));
  }
}

TEST(Uuid, FormAndParsing) {
  const auto id = newUuid();
  EXPECT_TRUE(isUuid(id)) << id;
  EXPECT_NE(id, newUuid());
  // Generated ids use capital letters, while isUuid accepts small ones too, as the next check
  // shows.
  for (char c : id) EXPECT_FALSE(c >= 'a' && c <= 'z') << id;
  EXPECT_TRUE(isUuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
  // The hyphens are required, and the id below fails only by its last character, g, which is not a
  // hex digit.
  EXPECT_FALSE(isUuid("e621e1f8c36c495a93fc0c247a3e6e5f"));
  EXPECT_FALSE(isUuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5g"));
}

}  // namespace
}  // namespace ostrevo::models
