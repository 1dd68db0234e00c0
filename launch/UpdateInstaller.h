// Installing a downloaded, verified release over the running bundle.
//
// Guarantees: the bundle directory is at every moment either the whole old
// bundle or the whole new one. The release is unpacked into a staging folder
// beside the bundle (same filesystem), its Resources/info.json must name
// exactly the offered version, which must be newer than the running one, its
// `Quorvel --version` must run and print "Quorvel " and that version, and
// only then are the two folders exchanged in
// one renameat2(RENAME_EXCHANGE); the old bundle is removed afterwards. A
// crash at any step leaves at most a staging folder, which the next install
// removes.
//
// The archive is read member by member (libarchive), never handed to a tool
// that would make whatever it holds: only directories, regular files and
// symbolic links are made, below the staging folder, without following any
// link on the way; modes keep their permission bits only (no setuid, setgid
// or sticky bit); every link must resolve, after unpacking, to something
// inside the new bundle. Any other member (a device, a FIFO, a hard link, an
// absolute name or one with "..", a link out) refuses the whole archive with
// "the download could not be unpacked", and the staging folder goes.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace quorvel::launch {

class UpdateInstallError : public std::runtime_error {
 public:
  enum class Kind { notWritable, unpackFailed, badBundle, swapFailed };
  UpdateInstallError(Kind kind, const std::string& detail);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

enum class InstallStep { staged, unpacked, checked, swapped, cleaned };

// Whether the bundle can be replaced by this user: its folder and its parent
// are writable.
bool bundleReplaceable(const std::string& bundleDir);

// Installs the archive (.tar.gz or .tar.zst, the bundle's contents at its top
// or in one top-level folder) over bundleDir, when it holds exactly
// expectedVersion and that is newer than currentVersion; `afterStep` runs
// after each step (tests stop the process there). Throws UpdateInstallError.
void installUpdate(const std::string& bundleDir, const std::string& archivePath,
                   const std::string& expectedVersion, const std::string& currentVersion,
                   const std::function<void(InstallStep)>& afterStep = {});

// Unpacks the archive into the empty folder `into` under the rules above;
// throws UpdateInstallError(unpackFailed) and leaves `into` partly filled
// (its caller removes it).
void unpackRelease(const std::string& archivePath, const std::string& into);

// Runs `executable --version` and returns its first output line; throws
// UpdateInstallError(badBundle) when it does not exit 0 within 30 s.
std::string runVersion(const std::string& executable);

}  // namespace quorvel::launch
