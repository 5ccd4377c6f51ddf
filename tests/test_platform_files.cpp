// The file, shell and environment calls of the platform layer, as the system relies on them:
// off Windows the POSIX implementations, on Windows the system's own calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/win_combaseapi.h"
#include "platform/win_crt.h"
#include "platform/win_fileapi.h"
#include "platform/win_processenv.h"
#include "platform/win_shlobj.h"
#include "tests/support/os/child_process.h"
#include "tests/support/os/folder_write_denial.h"
#include "tests/support/os/scoped_env.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/os/wine_skips.h"

namespace fs = std::filesystem;
using korvel::testing::LockHolder;
using korvel::testing::readFile;
using korvel::testing::ScopedEnv;
using korvel::testing::TempDir;
using korvel::testing::writeFile;

namespace {

// Every call under test takes wide strings, so each path is handed over in its wstring form rather
// than its native narrow form.
std::wstring wide(const fs::path& p) {
    return p.wstring();
}

// A replacement written beside the target takes the target's name in one move, so after success
// only the new content sits under config.json and the temporary name is gone.
TEST(MoveFileExW, ReplacesTheTargetAndLeavesNoSource) {
    TempDir dir;
    writeFile(dir / "config.json", "old");
    writeFile(dir / "config.json.tmp", "new");
    ASSERT_NE(MoveFileExW(wide(dir / "config.json.tmp").c_str(), wide(dir / "config.json").c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
              0);
    EXPECT_EQ(readFile(dir / "config.json"), "new");
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

// Flags of 0 leave out MOVEFILE_REPLACE_EXISTING, so an existing target must make the call return
// 0 with ERROR_ALREADY_EXISTS and leave the content of b untouched.
TEST(MoveFileExW, WithoutReplaceRefusesAnExistingTarget) {
    TempDir dir;
    writeFile(dir / "a", "a");
    writeFile(dir / "b", "b");
    EXPECT_EQ(MoveFileExW(wide(dir / "a").c_str(), wide(dir / "b").c_str(), 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(readFile(dir / "b"), "b");
}

TEST(MoveFileExW, ReportsWindowsErrorCodes) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directories(dir / "busy" / "child");

    struct Case {
        const char* what;
        fs::path from;
        fs::path to;
        DWORD error;
    };
    // A missing last component gives ERROR_FILE_NOT_FOUND and a missing folder on the way gives
    // ERROR_PATH_NOT_FOUND, on either side of the move; a non-empty folder as target is
    // ERROR_ACCESS_DENIED even though REPLACE_EXISTING is passed.
    const Case cases[] = {
        {"missing source file", dir / "absent", dir / "x", ERROR_FILE_NOT_FOUND},
        {"missing source folder", dir / "no" / "absent", dir / "x", ERROR_PATH_NOT_FOUND},
        {"missing target folder", dir / "file", dir / "no" / "x", ERROR_PATH_NOT_FOUND},
        {"non-empty folder in the way", dir / "file", dir / "busy", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        // Cleared before each call so that a code left by an earlier case cannot make the check
        // pass; only the failing call may set it.
        SetLastError(0);
        EXPECT_EQ(MoveFileExW(wide(c.from).c_str(), wide(c.to).c_str(), MOVEFILE_REPLACE_EXISTING),
                  0)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

// A folder that the caller may not write to.
TEST(MoveFileExW, InAFolderTheCallerMayNotWriteIsAccessDenied) {
    TempDir dir;
    fs::create_directory(dir / "readonly");
    writeFile(dir / "readonly" / "inside", "x");
    // Yields the error code of a failed move, or 0 when the move succeeded, as an int so that the
    // POSIX branch can hand it back as a child's exit code.
    const auto moveInside = [&] {
        const BOOL ok =
            MoveFileExW(wide(dir / "readonly" / "inside").c_str(),
                        wide(dir / "readonly" / "moved").c_str(), MOVEFILE_REPLACE_EXISTING);
        return ok == 0 ? static_cast<int>(GetLastError()) : 0;
    };
#if defined(_WIN32)
    // The macro skips this case in the environment that kNoAccessControl names; elsewhere the
    // denial is applied to the folder and must be in force before the move.
    KORVEL_SKIP_UNDER_WINE(korvel::testing::wine::kNoAccessControl);
    const korvel::testing::FolderWriteDenial denial(dir / "readonly");
    ASSERT_TRUE(denial.applied());
    EXPECT_EQ(moveInside(), static_cast<int>(ERROR_ACCESS_DENIED));
#else
    // The temporary folder stays fully open to its owner but gives others only search, so another
    // user can reach readonly without listing or changing the parent; readonly lets others read
    // and search but not write, so a rename inside it is refused.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    // The move runs in a child that first drops to the unprivileged user, since the owner, or
    // root, would pass the mode check; 99 marks a failed drop and fails the expectation rather
    // than passing it.
    const int code = korvel::testing::exitCodeInChild(
        [&] { return korvel::testing::dropToNobody() ? moveInside() : 99; });
    EXPECT_EQ(code, static_cast<int>(ERROR_ACCESS_DENIED));
#endif
}

// The kept permissions are the POSIX mode bits; on Windows they are the replaced file's access
// control list, which ReplaceFileW keeps by its definition.
TEST(ReplaceFileW, ReplacesAnExistingFileKeepingItsPermissions) {
    TempDir dir;
    writeFile(dir / "target", "old");
    // Unused on Windows, where the access control list is kept instead; off Windows it is the mode
    // set on the target before the replacement and checked on the result after it.
    [[maybe_unused]] const auto kept = fs::perms::owner_read | fs::perms::owner_write;
#if !defined(_WIN32)
    fs::permissions(dir / "target", kept);
#endif
    writeFile(dir / "target.tmp", "new");
    // The first path is the file replaced and the second its replacement; no backup name is given
    // and merge errors are ignored.
    ASSERT_NE(ReplaceFileW(wide(dir / "target").c_str(), wide(dir / "target.tmp").c_str(), nullptr,
                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr),
              0);
    EXPECT_EQ(readFile(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "target.tmp"));
#if !defined(_WIN32)
    // The result carries the replaced file's mode, not the mode the replacement was written with.
    EXPECT_EQ(fs::status(dir / "target").permissions(), kept);
#endif
}

// Either file missing fails with ERROR_FILE_NOT_FOUND, and the file that exists keeps its content
// whichever role it had.
TEST(ReplaceFileW, NeedsBothFiles) {
    TempDir dir;
    writeFile(dir / "present", "x");
    EXPECT_EQ(ReplaceFileW(wide(dir / "absent").c_str(), wide(dir / "present").c_str(), nullptr, 0,
                           nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReplaceFileW(wide(dir / "present").c_str(), wide(dir / "absent").c_str(), nullptr, 0,
                           nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(readFile(dir / "present"), "x");
}

// A reader that keeps opening the target while it is replaced again and again must always see
// one whole version, never a mix or a missing file. On Windows a replacement that meets the
// reader's open file is refused instead (ERROR_SHARING_VIOLATION), and the reader's open can meet
// the replacement (ERROR_SHARING_VIOLATION or ERROR_ACCESS_DENIED): neither sees a torn file.
TEST(ReplaceFileW, ReadersSeeEitherTheOldOrTheNewFileWhole) {
    TempDir dir;
    // 64 KiB per version, sixteen 4096-byte chunks, so one read spans many fread calls and a swap
    // in the middle of it would show as a mix of a and b.
    const std::string versionA(std::size_t{64} * 1024, 'a');
    const std::string versionB(std::size_t{64} * 1024, 'b');
    writeFile(dir / "target", versionA);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> refusedOpens{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Each pass opens the name afresh, so it sees whichever file holds the name at that
            // moment.
            std::FILE* file = _wfsopen(wide(dir / "target").c_str(), L"rb", _SH_DENYNO);
            if (file == nullptr) {
                refusedOpens.fetch_add(1);
                // A refused open is counted and retried at once; it is no read, so it adds nothing
                // to reads.
                continue;
            }
            std::string seen;
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0;) {
                seen.append(chunk, n);
            }
            std::fclose(file);
            // Anything but exactly one whole version, an empty or short file included, counts as
            // torn.
            if (seen != versionA && seen != versionB) {
                torn.fetch_add(1);
            }
            reads.fetch_add(1);
        }
    });
    // Replaced until the reader has read during the replacements too (refused opens and
    // replaces would otherwise leave nothing checked), and at least 200 times.
    int replaces = 0;
    int refusedReplaces = 0;
    // At least 200 replaces; past that, more until the reader has 20 reads, capped at 100000 so
    // that a reader which never gets in cannot keep the loop running.
    for (; replaces < 200 || (reads.load() < 20 && replaces < 100000); ++replaces) {
        // Even passes install B and odd passes A, so consecutive replacements always change the
        // content.
        writeFile(dir / "target.tmp", replaces % 2 == 0 ? versionB : versionA);
        if (ReplaceFileW(wide(dir / "target").c_str(), wide(dir / "target.tmp").c_str(), nullptr,
                         REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) == 0) {
            ASSERT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            ++refusedReplaces;
        }
    }
    // The reader is stopped and joined before any counter is read, so the counts are final.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(reads.load(), 20);
    // At least one replace must have succeeded, or nothing was replaced and the torn count proves
    // nothing.
    EXPECT_LT(refusedReplaces, replaces);
#if !defined(_WIN32)
    EXPECT_EQ(refusedReplaces, 0) << "rename(2) never meets an open file";
    EXPECT_EQ(refusedOpens.load(), 0);
#endif
}

TEST(ShareModeOpen, ALockHeldByAnotherProcessIsASharingViolation) {
    TempDir dir;
    const fs::path file = dir / "config.json";
    writeFile(file, "{}");

    // While holder holds the file, a read open and a write open both fail; after release a read
    // open works and the content is still the original.
    LockHolder holder(file);
    EXPECT_EQ(_wfsopen(wide(file).c_str(), L"rb", _SH_DENYNO), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // A writer is refused before it can truncate the locked file.
    EXPECT_EQ(_wfsopen(wide(file).c_str(), L"wb", _SH_DENYNO), nullptr);

    holder.release();
    std::FILE* f = _wfsopen(wide(file).c_str(), L"rb", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(readFile(file), "{}");
}

TEST(ShareModeOpen, MissingFilesAndFoldersAsFiles) {
    TempDir dir;
    EXPECT_EQ(_wfsopen(wide(dir / "absent").c_str(), L"rb", _SH_DENYNO), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(_wfsopen(wide(dir / "no" / "absent").c_str(), L"rb", _SH_DENYNO), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Opening the folder itself as a file is ERROR_ACCESS_DENIED, not a not-found code.
    EXPECT_EQ(_wfsopen(wide(dir.path()).c_str(), L"rb", _SH_DENYNO), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ShareModeOpen, AnOpenThatDeniesSharingBlocksAnother) {
    TempDir dir;
    const fs::path file = dir / "locked";
    writeFile(file, "x");
    // _SH_DENYRW denies every other opener read and write, so even an open that shares everything
    // is refused, here within the same process.
    std::FILE* holder = _wfsopen(wide(file).c_str(), L"rb", _SH_DENYRW);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(_wfsopen(wide(file).c_str(), L"rb", _SH_DENYNO), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    std::fclose(holder);
}

// Returns the folder from SHGetFolderPathW, or nullopt when that lookup fails; on success it also
// checks that SHGetKnownFolderPath gives the same string, which the caller must free with
// CoTaskMemFree.
std::optional<std::wstring> appDataFolder() {
    wchar_t buffer[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer))) {
        return std::nullopt;
    }
    PWSTR known = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known);
    EXPECT_TRUE(SUCCEEDED(hr));
    EXPECT_EQ(std::wstring(known), std::wstring(buffer)) << "the two lookups agree";
    CoTaskMemFree(known);
    return std::wstring(buffer);
}

#if defined(_WIN32)
TEST(AppDataFolder, IsTheRoamingFolderOfTheUser) {
    const auto folder = appDataFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(fs::is_directory(*folder)) << fs::path(*folder);
    EXPECT_TRUE(fs::path(*folder).is_absolute());
}
#else
TEST(AppDataFolder, FollowsXdgConfigHomeThenHome) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::wstring> expected;
    };
    const Case cases[] = {
        {"/srv/cfg", "/home/u", L"/srv/cfg"},
        {std::nullopt, "/home/u", L"/home/u/.config"},
        {"", "/home/u", L"/home/u/.config"},
        {"relative/cfg", "/home/u", L"/home/u/.config"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
        {"/home/\xc3\xa9t\xc3\xa9", std::nullopt, L"/home/\u00e9t\u00e9"},
    };
    for (const Case& c : cases) {
        // Each case sets or unsets both variables, and they are restored when the loop body ends,
        // so no case leaks into the next or into later tests.
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(appDataFolder(), c.expected)
            << c.xdg.value_or("(unset)") << " / " << c.home.value_or("(unset)");
    }
}

// The POSIX implementation knows only the roaming folder.
TEST(AppDataFolder, UnknownFoldersFail) {
    wchar_t buffer[MAX_PATH];
    EXPECT_TRUE(FAILED(SHGetFolderPathW(nullptr, 0x0005, nullptr, SHGFP_TYPE_CURRENT, buffer)));
}
#endif

// MAX_PATH is 260 wide characters: a 259-character value fits with its terminator and returns its
// length, 259; a 260-character value does not fit and returns the size needed including the
// terminator, 261; an unset variable returns 0 with ERROR_ENVVAR_NOT_FOUND.
TEST(GetEnvironmentVariableW, ReportsTheSizeNeededWhenTheBufferIsTooSmall) {
    wchar_t buffer[MAX_PATH];
    {
        ScopedEnv env("LOCALAPPDATA", std::string(259, 'x'));
        EXPECT_EQ(GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH), 259u);
        EXPECT_EQ(std::wstring(buffer), std::wstring(259, L'x'));
    }
    {
        ScopedEnv env("LOCALAPPDATA", std::string(260, 'x'));
        EXPECT_EQ(GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH), 261u);
    }
    {
        ScopedEnv env("LOCALAPPDATA", std::nullopt);
        EXPECT_EQ(GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    }
}

}  // namespace
