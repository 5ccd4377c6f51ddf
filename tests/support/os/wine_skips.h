// Where Wine is known to behave differently from Windows. A Windows test keeps the Windows
// expectation and skips only the case that meets the difference, and only under Wine, naming one
// of the reasons below; each reason lists the cases that skip for it, so that this file is the one
// list of what the Wine runs leave to a real Windows.
#pragma once

#include <gtest/gtest.h>

namespace korvel::testing {

// True when the program runs under Wine rather than on Windows.
bool runningUnderWine();

namespace wine {

// Wine enforces no access control lists on files: a deny entry changes nothing.
//   test_platform_files      MoveFileExW.InAFolderTheCallerMayNotWriteIsAccessDenied
//   test_steamvr_bindings_patcher
//                            PatcherTest.WriteFailuresLeaveTargetUnchangedAndNoTemporary
//                            PatcherTest.UndeletableHeadsetFileIsReportedAndTheOtherStillHandled
//   test_training_io         TrainingIoTest.FailedWriteOfTheTemporaryFileKeepsTheOldFile
inline constexpr const char* kNoAccessControl = "Wine does not enforce access control lists";

// Wine's UTF-8 conversions accept the flags and the default character that Windows refuses for
// CP_UTF8 (ERROR_INVALID_FLAGS, ERROR_INVALID_PARAMETER).
//   test_platform_text       Conversions.Utf8RefusesOtherFlagsAndADefaultCharacter
inline constexpr const char* kLenientUtf8Arguments =
    "Wine accepts flags and a default character for CP_UTF8";

// Wine's ReplaceFileW moves the file it replaces aside under a temporary name (rfb*.tmp) in the
// same folder, and leaves it there when the replacement fails.
//   test_config_storage      ConfigStorageTest.SaveMeetingALoadInProgressFailsAndLeavesTheFileWhole
//                            (only its check that nothing else is in the folder)
//   test_training_io         TrainingIoTest.SaveMeetingAReaderFailsAndLeavesTheProfileWhole
//                            (the same check)
inline constexpr const char* kReplaceFileLeavesItsBackup =
    "Wine's ReplaceFileW leaves its backup file behind when it fails";

// Wine's ReplaceFileW replaces a folder, which it moves aside, where Windows refuses to open a
// folder as the file to replace (ERROR_ACCESS_DENIED).
//   test_config_storage      ConfigStorageTest.FailedSwapRemovesTheTemporaryFile
//   test_training_io         TrainingIoTest.FailuresLeaveNoTemporaryFile
//                            (its case "a folder in place of the file")
inline constexpr const char* kReplaceFileMovesFolders =
    "Wine's ReplaceFileW replaces a folder instead of refusing it";

}  // namespace wine
}  // namespace korvel::testing

// Ends the current test as skipped when it runs under Wine.
#define KORVEL_SKIP_UNDER_WINE(reason)                      \
    if (::korvel::testing::runningUnderWine()) {            \
        GTEST_SKIP() << "skipped under Wine: " << (reason); \
    }
