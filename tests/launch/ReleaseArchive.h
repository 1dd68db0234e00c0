// Release archives as the updater's tests need them, written member by member
// with libarchive: a gzip'd tar that can hold what tar on the command line
// would only make from real files (device nodes, FIFOs, absolute names, links
// anywhere), so that hostile releases are made without privileges.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <stdexcept>
#include <string>

namespace quorvel::launch::testing {

class ReleaseArchive {
 public:
  explicit ReleaseArchive(const std::string& path) : out_(archive_write_new()) {
    archive_write_add_filter_gzip(out_);
    archive_write_set_format_pax_restricted(out_);
    if (archive_write_open_filename(out_, path.c_str()) != ARCHIVE_OK)
      throw std::runtime_error("cannot write " + path);
  }
  ~ReleaseArchive() { close(); }
  ReleaseArchive(const ReleaseArchive&) = delete;
  ReleaseArchive& operator=(const ReleaseArchive&) = delete;

  // A bundle whose Quorvel prints "Quorvel <printed>" and whose info.json
  // names `version`.
  ReleaseArchive& bundle(const std::string& version, const std::string& printed = "",
                         mode_t executableMode = 0755) {
    directory("./");
    file("./Quorvel", "#!/bin/sh\necho \"Quorvel " + (printed.empty() ? version : printed) + "\"\n",
         executableMode);
    directory("./Resources");
    return file("./Resources/info.json", "{\"bundleVersion\":\"" + version + "\"}");
  }

  ReleaseArchive& directory(const std::string& name, mode_t mode = 0755) {
    return add(name, AE_IFDIR, mode, "", nullptr, nullptr, 0);
  }
  ReleaseArchive& file(const std::string& name, const std::string& content, mode_t mode = 0644) {
    return add(name, AE_IFREG, mode, content, nullptr, nullptr, 0);
  }
  ReleaseArchive& symlink(const std::string& name, const std::string& target) {
    return add(name, AE_IFLNK, 0777, "", target.c_str(), nullptr, 0);
  }
  ReleaseArchive& hardlink(const std::string& name, const std::string& target) {
    return add(name, AE_IFREG, 0644, "", nullptr, target.c_str(), 0);
  }
  // AE_IFCHR, AE_IFBLK or AE_IFIFO.
  ReleaseArchive& special(const std::string& name, mode_t type, dev_t device = 0) {
    return add(name, type, 0666, "", nullptr, nullptr, device);
  }

  void close() {
    if (!out_) return;
    archive_write_close(out_);
    archive_write_free(out_);
    out_ = nullptr;
  }

 private:
  ReleaseArchive& add(const std::string& name, mode_t type, mode_t mode, const std::string& content,
                      const char* symlink, const char* hardlink, dev_t device) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    if (symlink) archive_entry_set_symlink(entry, symlink);
    if (hardlink) archive_entry_set_hardlink(entry, hardlink);
    if (device) archive_entry_set_rdev(entry, device);
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (archive_write_header(out_, entry) != ARCHIVE_OK)
      throw std::runtime_error("cannot add " + name + ": " + archive_error_string(out_));
    if (!content.empty()) archive_write_data(out_, content.data(), content.size());
    archive_entry_free(entry);
    return *this;
  }

  archive* out_;
};

}  // namespace quorvel::launch::testing
