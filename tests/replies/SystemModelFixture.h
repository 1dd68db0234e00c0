// A system model of the test's own: a settings file, a store, a bundle folder
// and a server state folder, all in a temporary directory, and a built-in
// model list (through the test-only setting) of small models the test can
// install.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "replies/AppleModel.h"
#include "tests/models/StoreFixture.h"
#include "tests/replies/ReplyTestSupport.h"

namespace quorvel::replies::testing {

namespace fs = std::filesystem;
using ostrevo::models::testing::TempDir;

struct ModelOutcome {
  bool done = false;
  std::optional<std::string> text;
  std::string error;
};

inline TextDone into(ModelOutcome& outcome) {
  return [&outcome](TextResult result) {
    outcome.done = true;
    if (auto* text = std::get_if<std::string>(&result)) {
      outcome.text = *text;
      return;
    }
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(result));
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
  };
}

// A catalog entry for one file, as the test-only setting takes it.
inline core::Json catalogEntry(const std::string& id,
                               const ostrevo::models::ModelManifest& manifest,
                               std::uint64_t memory) {
  core::Json files = core::Json::array();
  for (const auto& file : manifest.files) files.push_back(file.toJson());
  return {{"id", id},
          {"runtime", "llama.cpp-gguf"},
          {"repo", manifest.repository},
          {"revision", manifest.revision},
          {"files", files},
          {"license", "MIT"},
          {"minimumMemoryBytes", memory},
          {"notes", ""}};
}

class SystemModelFixture : public ::testing::Test {
 protected:
  SystemModelFixture() { fs::create_directories(tmp / "bundle"); }

  SystemModelEnvironment environment() {
    SystemModelEnvironment e;
    e.settings = &settings;
    e.bundleDirectory = tmp / "bundle";
    e.searchPath = "";
    e.storeRoot = tmp / "store";
    e.physicalMemory = memory;
    e.serverStateDirectory = tmp / "state";
    return e;
  }
  ostrevo::models::LlamaServerConfiguration configuration() {
    ostrevo::models::LlamaServerConfiguration c;
    c.stateDirectory = tmp / "state";
    c.shareServers = false;  // never another test's server
    c.contextSize = 2048;
    c.pollInterval = std::chrono::milliseconds(20);
    return c;
  }
  std::unique_ptr<AppleModel> makeApple() {
    return std::make_unique<AppleModel>(environment(), configuration());
  }
  void useModels(const std::vector<core::Json>& entries) {
    settings.setString(SystemModelEnvironment::kTestBuiltInModels,
                       core::Json({{"version", 1}, {"models", entries}}).dump(),
                       SystemModelEnvironment::kTestingGroup);
  }
  ostrevo::models::ModelStore store() { return environment().store(); }

  TempDir tmp;
  core::Settings settings{(tmp / "settings.ini").string()};
  std::uint64_t memory = 8ull << 30;
};

// Holds an entry's lock the way an installer does, for as long as it lives.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << file;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace quorvel::replies::testing
