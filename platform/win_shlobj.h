// Shell folder lookups (SHGetFolderPathW, SHGetKnownFolderPath).
// Off Windows the roaming application-data folder is $XDG_CONFIG_HOME, else $HOME/.config;
// with neither set (or only relative values) the lookup fails.
#pragma once

#include "platform/win_base.h"

#if defined(_WIN32)
#include <shlobj.h>
#else

inline constexpr int CSIDL_APPDATA = 0x001a;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};

// Writes the folder into path (MAX_PATH wide characters). Only CSIDL_APPDATA is known;
// anything else, or an undeterminable folder, fails with E_FAIL.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// The same folder in a buffer that the caller frees with CoTaskMemFree; null on failure.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path);

#endif  // _WIN32
