// Names of the settings keys, and the one store both front ends share.
#pragma once

#include <cstddef>

#include <wx/string.h>

namespace Settings {
constexpr const char* kLanguage = "Language";
constexpr const char* kPathPlayer = "PathPlayer";
constexpr const char* kUpdateCheck = "UpdateCheck";
constexpr const char* kLastUpdateCheckTime = "LastUpdateCheckTime";
constexpr const char* kPathOut = "PathOut";
constexpr const char* kPathOutRelativeEnable = "PathOutRelativeEnable";
// The window's reference file for files whose header is lost; empty: none.
constexpr const char* kPathReference = "PathReference";
// The folder files were last added from.
constexpr const char* kPathAdd = "PathAdd";
constexpr const char* kX = "x";
constexpr const char* kY = "y";
constexpr const char* kW = "w";
constexpr const char* kH = "h";
// Host of the project's web site: version file and download link.
constexpr const char* kUpdateHost = "UpdateHost";
// False once the user has said not to be asked before a job changes originals.
constexpr const char* kAskBeforeChangingOriginals = "AskBeforeChangingOriginals";
constexpr const char* kDefaultUpdateHost = "korvane.org";

// Longer than any path or list of them: such a value is ignored.
constexpr size_t kMaxValueLength = 64 * 1024;

// Sets the application name that names the store and its XDG location
// ($XDG_CONFIG_HOME/Korvane.conf), and opens the store, leaving out (with a
// warning) values longer than kMaxValueLength. Call once, before the first access.
void ConfigureStore();
} // namespace Settings
