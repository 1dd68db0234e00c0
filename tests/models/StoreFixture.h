// Shared pieces of the model-store tests: a temporary directory per test,
// real files with their digests, the store error an action throws, entries
// laid out as the installer leaves them, and a helper process driven through
// pipes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/ModelManifest.h"
#include "models/ModelStore.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace ostrevo::models::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it (read-only parts included).
using quorvel::testsupport::TempDir;

inline std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool existsNoFollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The ModelStoreError that f throws; a test failure when it throws none.
template <typename F>
ModelStoreError storeError(F&& f) {
  try {
    f();
  } catch (const ModelStoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no ModelStoreError";
  return ModelStoreError::unavailable("none thrown");
}

inline const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// A pinned file whose digest and size are those of content.
inline ModelFile pinned(const std::string& path, const std::string& content) {
  return ModelFile(path, static_cast<std::int64_t>(content.size()), sha256Hex(content),
                   "https://hub.test/owner/model/resolve/main/" + path);
}

// A model: its manifest and the content of every file.
struct Model {
  ModelManifest manifest;
  std::map<std::string, std::string> contents;
};

inline Model makeModel(const std::string& repository,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& revision = kRevision) {
  Model model;
  std::vector<ModelFile> pins;
  for (const auto& [path, content] : files) {
    pins.push_back(pinned(path, content));
    model.contents[path] = content;
  }
  model.manifest = ModelManifest(repository, revision, pins);
  return model;
}

// Lays the files out under dir as the installer leaves an entry: files 0444.
inline void layOut(const fs::path& dir, const Model& model) {
  for (const auto& [path, content] : model.contents) {
    writeFile(dir / path, content);
    ::chmod((dir / path).c_str(), 0444);
  }
}

// An installed entry: its directory and its record.
inline fs::path install(const ModelStore& store, const Model& model) {
  store.ensureLayout();
  const fs::path entry = store.entryURL(model.manifest);
  layOut(entry, model);
  store.writeEntryRecord(model.manifest);
  return entry;
}

// A child process with its stdin and stdout on pipes. Killed and reaped on
// destruction if still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // One line of output without its newline; empty at end of output.
  std::string readLine() {
    std::string line;
    char c;
    while (true) {
      const ssize_t n = ::read(stdout_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    return line;
  }

  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Waits for the end; the exit code, or 128 + signal.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

  void kill(int signal) { ::kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace ostrevo::models::testing
