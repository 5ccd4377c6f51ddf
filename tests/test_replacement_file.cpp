#include "driver/util/replacement_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/win_fileapi.h"
#include "tests/support/os/temp_dir.h"

namespace korvel::driver {
namespace {

namespace fs = std::filesystem;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr DWORD kReplaceExisting = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

TEST(ReplacementFile, TemporaryFileTakesTheTargetsPlace) {
    const TempDir dir;
    const fs::path target = dir / "doc.json";
    writeFile(target, "old");
    {
        ReplacementFile file(target, ".korvel_tmp");
        EXPECT_EQ(file.target(), target);
        EXPECT_EQ(file.path(), dir / "doc.json.korvel_tmp");
        writeFile(file.path(), "new");
        EXPECT_EQ(file.replaceTarget(REPLACEFILE_IGNORE_MERGE_ERRORS), ERROR_SUCCESS);
        // Another writer may take the free temporary name; it is no longer ours to remove.
        writeFile(file.path(), "someone else's");
    }
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(readFile(dir / "doc.json.korvel_tmp"), "someone else's");
}

TEST(ReplacementFile, FailedSwapsGiveTheLastErrorAndRemoveTheTemporaryFile) {
    const TempDir dir;
    struct Case {
        const char* name;
        fs::path target;
        bool targetExists;
        DWORD (*swap)(ReplacementFile&);
        DWORD error;
    };
    const std::vector<Case> cases = {
        {"replace without a target", dir / "missing.bin", false,
         [](ReplacementFile& f) { return f.replaceTarget(REPLACEFILE_IGNORE_MERGE_ERRORS); },
         ERROR_FILE_NOT_FOUND},
        {"move onto a file without replacing", dir / "kept.bin", true,
         [](ReplacementFile& f) { return f.moveOntoTarget(MOVEFILE_WRITE_THROUGH); },
         ERROR_ALREADY_EXISTS},
#if !defined(_WIN32)
        // A POSIX name is bytes, which need not be UTF-8; every Windows name is wide text.
        {"a name without a wide form", dir / "bad \xff name.bin", false,
         [](ReplacementFile& f) { return f.moveOntoTarget(kReplaceExisting); },
         ERROR_NO_UNICODE_TRANSLATION},
#endif
    };
    for (const auto& test : cases) {
        if (test.targetExists) {
            writeFile(test.target, "kept");
        }
        {
            ReplacementFile file(test.target, ".tmp");
            writeFile(file.path(), "new");
            EXPECT_EQ(test.swap(file), test.error) << test.name;
        }
        EXPECT_EQ(fs::exists(test.target), test.targetExists) << test.name;
        fs::remove(test.target);
        EXPECT_TRUE(namesIn(dir.path()).empty()) << test.name;
    }
}

// A name that cannot be mapped reads as the conversion failure it is, not as a bad argument. On
// Windows the text is the system's own for the code.
#if !defined(_WIN32)
TEST(ReplacementFile, UnmappableNameReportsTheConversionFailure) {
    EXPECT_EQ(platform::lastErrorCode(ERROR_NO_UNICODE_TRANSLATION).message(),
              std::make_error_code(std::errc::illegal_byte_sequence).message());
}
#endif

TEST(ReplacementFile, RemovesWhatTheCallerLeftUnlessReleased) {
    const TempDir dir;
    {
        ReplacementFile file(dir / "a.bin", ".tmp");
        writeFile(file.path(), "half written");
    }
    {
        // A folder that holds the name was never the caller's file.
        ReplacementFile file(dir / "b.bin", ".tmp");
        fs::create_directory(file.path());
        file.release();
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"b.bin.tmp"});
}

}  // namespace
}  // namespace korvel::driver
