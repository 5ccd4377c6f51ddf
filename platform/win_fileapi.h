// Moving and replacing files (MoveFileExW, ReplaceFileW).
// Off Windows both are rename(2), atomic within one folder; write-through adds an fsync of the
// file before and of its folder after the rename.
#pragma once

#include "platform/win_base.h"

#if !defined(_WIN32)

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

inline constexpr DWORD REPLACEFILE_WRITE_THROUGH = 0x00000001;
inline constexpr DWORD REPLACEFILE_IGNORE_MERGE_ERRORS = 0x00000002;

// Without MOVEFILE_REPLACE_EXISTING an existing destination fails with ERROR_ALREADY_EXISTS.
// MOVEFILE_COPY_ALLOWED lets a move across file systems copy and delete.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);

// Puts the replacement in place of the replaced file, which must exist, keeping the replaced
// file's permissions (a failure to keep them is ignored with REPLACEFILE_IGNORE_MERGE_ERRORS).
// Backup files are not supported: a non-null backup name fails with ERROR_INVALID_PARAMETER.
BOOL ReplaceFileW(LPCWSTR replacedFileName, LPCWSTR replacementFileName, LPCWSTR backupFileName,
                  DWORD replaceFlags, LPVOID exclude, LPVOID reserved);

#endif  // !_WIN32
