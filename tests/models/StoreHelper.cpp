// A second process for the store tests.
//   lock FILE                 take the lock without waiting, print "locked" or
//                             "busy", hold it until stdin closes
//   reader TARGET A B STOP    read TARGET over and over until the file STOP
//                             exists; every read must equal the content of A
//                             or of B. Prints "ready", creates STOP.busy after
//                             500 reads, then prints "reads N" (exit 0) or
//                             "mix N" / "missing" (exit 1)
//   collect ROOT GRACE [ENTRY] collect garbage in the store at ROOT with a
//                             grace of GRACE seconds and print each removed
//                             name, then "done". With ENTRY: print "paused"
//                             when about to read ENTRY's record and go on
//                             only once stdin closes
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "models/FilePrimitives.h"
#include "models/ModelStore.h"

namespace {

bool slurp(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int lockCommand(const char* file) {
  auto lock = ostrevo::models::ModelFileLock::tryAcquire(file);
  std::cout << (lock ? "locked" : "busy") << std::endl;
  if (!lock) return 0;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int readerCommand(const char* target, const char* a, const char* b, const char* stop) {
  std::string first, second;
  if (!slurp(a, first) || !slurp(b, second)) return 2;
  std::cout << "ready" << std::endl;
  long reads = 0;
  while (::access(stop, F_OK) != 0) {
    std::string now;
    if (!slurp(target, now)) {
      std::cout << "missing" << std::endl;
      return 1;
    }
    if (now != first && now != second) {
      std::cout << "mix " << now.size() << std::endl;
      return 1;
    }
    if (++reads == 500) std::ofstream(std::string(stop) + ".busy").put('\n');
  }
  std::cout << "reads " << reads << std::endl;
  return 0;
}

int collectCommand(const char* root, const char* grace, const char* pauseAt) {
  using namespace ostrevo::models;
  if (pauseAt != nullptr) {
    const std::string record = std::string("/.entries/") + pauseAt + ".json";
    fileCallSeams().read = [record, paused = false](int fd, void* buffer,
                                                    size_t size) mutable -> ssize_t {
      char path[PATH_MAX];
      const ssize_t n =
          ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
      const std::string opened(path, n > 0 ? static_cast<size_t>(n) : 0);
      if (!paused && opened.size() >= record.size() &&
          opened.compare(opened.size() - record.size(), record.size(), record) == 0) {
        paused = true;
        std::cout << "paused" << std::endl;
        char c;
        while (::read(0, &c, 1) > 0) {
        }
      }
      return ::read(fd, buffer, size);
    };
  }
  const ModelStore store(root, UsesRecording::store(), std::chrono::seconds(std::stol(grace)));
  for (const auto& name : store.collectGarbage()) std::cout << name << std::endl;
  std::cout << "done" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "lock" && argc == 3) return lockCommand(argv[2]);
    if (command == "reader" && argc == 6) return readerCommand(argv[2], argv[3], argv[4], argv[5]);
    if (command == "collect" && (argc == 4 || argc == 5))
      return collectCommand(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 3;
  }
  std::cerr << "usage: models_store_helper lock FILE | reader TARGET A B STOP | "
               "collect ROOT GRACE [ENTRY]\n";
  return 64;
}
