// Removal of an application's own model directory from before the shared store.
//
// The whole directory is inspected against a description of what may be in
// it before anything changes. Only when every item is recognised is it
// renamed away in one step (".NAME.removing-UUID" beside it) and deleted;
// otherwise it stays untouched, with the first thing not recognised as the
// reason. No link is followed, nothing owned by another user is touched, and
// remove() never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace ostrevo::models {

class LegacyModelDirectory {
 public:
  struct Outcome {
    enum class Kind { removed, kept, absent };
    Kind kind = Kind::absent;
    std::int64_t bytes = 0;  // removed: the model files' total size
    std::string reason;      // kept: why

    static Outcome removed(std::int64_t bytes) { return {Kind::removed, bytes, {}}; }
    static Outcome kept(std::string reason) { return {Kind::kept, 0, std::move(reason)}; }
    static Outcome absent() { return {Kind::absent, 0, {}}; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  // files: names that may sit in the directory itself, each with its largest
  // size. fileDirectories: subfolders of model files of any name.
  // stagingDirectories: subfolders of UUID-named download folders holding only
  // stagingFiles. Every file below a subfolder may be as large as the largest
  // size in files.
  LegacyModelDirectory(const std::filesystem::path& parent, std::string name,
                       std::map<std::string, std::int64_t> files,
                       std::set<std::string> fileDirectories,
                       std::set<std::string> stagingDirectories,
                       std::set<std::string> stagingFiles);

  const std::filesystem::path& parent() const { return parent_; }
  const std::string& name() const { return name_; }
  const std::map<std::string, std::int64_t>& files() const { return files_; }
  const std::set<std::string>& fileDirectories() const { return fileDirectories_; }
  const std::set<std::string>& stagingDirectories() const { return stagingDirectories_; }
  const std::set<std::string>& stagingFiles() const { return stagingFiles_; }

  std::filesystem::path directoryURL() const { return parent_ / name_; }

  // Inspects, then removes the directory; the parent goes too when nothing
  // but ".DS_Store" files is left in it.
  Outcome remove() const noexcept;

  friend bool operator==(const LegacyModelDirectory&, const LegacyModelDirectory&) = default;

 private:
  std::filesystem::path parent_;
  std::string name_;
  std::map<std::string, std::int64_t> files_;
  std::set<std::string> fileDirectories_;
  std::set<std::string> stagingDirectories_;
  std::set<std::string> stagingFiles_;
};

}  // namespace ostrevo::models
