// Per-user folders, through GLib so the XDG variables are honoured.
#pragma once

#include <optional>
#include <string>

namespace quorvel::core {

// The application's one identifier: its GApplication id (and so its D-Bus
// name and desktop file), the bundle its update feed names, and the owner
// recorded for its uses in the shared model store.
inline constexpr const char* kApplicationId = "com.ostrevo.quorvel.mac";

std::string homeDir();        // g_get_home_dir()
std::string userDataDir();    // $XDG_DATA_HOME or ~/.local/share
std::string userCacheDir();   // $XDG_CACHE_HOME or ~/.cache
std::string userConfigDir();  // $XDG_CONFIG_HOME or ~/.config

// The folder of the running executable, links resolved (/proc/self/exe). The
// application's bundle is this folder; a helper's bundle is its parent.
std::string executableDir();

// The bundle directory: the folder holding the application executable,
// Helpers/ and Resources/. Found from the running executable, whether that is
// the application itself or a program in Helpers/.
std::string bundleDir();

// "bundleVersion" of the bundle's Resources/info.json; none when that file
// cannot be read or has no such string.
std::optional<std::string> bundleVersion();

}  // namespace quorvel::core
