// The rotating log file: line format, the 5 MiB limit, the numbered files and failed rotations.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_log_sink.h"
#include "tests/support/os/stderr_capture.h"
#include "tests/support/os/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvel::common::FileLogSink;
using korvel::common::LogLevel;
using korvel::testing::readFile;
using korvel::testing::StderrCapture;
using korvel::testing::TempDir;
using korvel::testing::writeFile;

// The size in bytes (5 × 1024 × 1024) at which the sink rotates: the tests show that a write
// leaving the active file at this size or above moves it to .1, while one byte less keeps it.
constexpr std::uintmax_t kLimit = 5'242'880;
// "[hh:mm:ss.mmm] [INFO] " + message + "\n"
std::uintmax_t infoLineSize(const std::string& message) {
    // The 22 bytes are the bracketed timestamp (14), a space, "[INFO]" (6) and a space, and the 1
    // is the newline; for "stays" that makes 22 + 5 + 1 = 28 bytes.
    return 22 + message.size() + 1;
}

// Each test gets its own temporary folder, so numbered files from one test never meet another's.
class FileLogSinkTest : public ::testing::Test {
  protected:
    // The number is appended to the whole file name, so 3 gives korvel-driver.log.3 and the
    // extension stays.
    fs::path numbered(int n) const { return fs::path(log_.string() + "." + std::to_string(n)); }
    // Fills the active file so that it holds exactly `bytes` bytes.
    void fillActive(std::uintmax_t bytes) const { writeFile(log_, std::string(bytes, 'x')); }
    // Compares only the end of the file, because rotated files also hold filler and each line
    // starts with a timestamp the test cannot predict.
    bool endsWith(const fs::path& file, const std::string& tail) const {
        const std::string text = readFile(file);
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    // Declared before log_, which is built from it; members are set up in declaration order.
    TempDir dir_;
    fs::path log_ = dir_ / "korvel-driver.log";
};

TEST_F(FileLogSinkTest, ConstructorCreatesTheFolderAndWritesOneLinePerMessage) {
    const fs::path nested = dir_ / "Korvel" / "logs" / "korvel-driver.log";
    FileLogSink sink(nested);
    EXPECT_TRUE(fs::is_directory(nested.parent_path()));
    // The constructor makes the folders but not the file, which appears with the first write.
    EXPECT_FALSE(fs::exists(nested));
    sink.write(LogLevel::Info, "Driver loaded config from: x");
    // An empty message still gives a full line, and a level outside the enumeration is written as
    // UNKNOWN.
    sink.write(LogLevel::Error, "");
    sink.write(static_cast<LogLevel>(42), "odd");
    // Matches the whole file, so exactly three lines in order; .{12} stands for the 12 characters
    // of a timestamp.
    EXPECT_TRUE(std::regex_match(readFile(nested),
                                 std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[INFO\] Driver loaded )"
                                            R"(config from: x\n\[.{12}\] \[ERROR\] \n)"
                                            R"(\[.{12}\] \[UNKNOWN\] odd\n)")));
}

TEST_F(FileLogSinkTest, RotatesWhenAWriteReachesTheLimitExactly) {
    const std::string message = "reaches the limit";
    // "reaches the limit" has 17 characters, a 40-byte line, so kLimit - 40 bytes of filler plus
    // the line make exactly kLimit.
    fillActive(kLimit - infoLineSize(message));
    FileLogSink sink(log_);
    sink.write(LogLevel::Info, message);
    // Rotation comes after the write and leaves no active file until the next write creates one.
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_EQ(fs::file_size(numbered(1)), kLimit);
    EXPECT_TRUE(endsWith(numbered(1), message + "\n"));

    sink.write(LogLevel::Info, "first of the new file");
    EXPECT_EQ(fs::file_size(log_), infoLineSize("first of the new file"));
}

TEST_F(FileLogSinkTest, OneByteBelowTheLimitDoesNotRotate) {
    const std::string message = "stays";
    // Filler plus the 28-byte line leaves the file at kLimit - 1, one byte short of rotating.
    fillActive(kLimit - 1 - infoLineSize(message));
    FileLogSink sink(log_);
    sink.write(LogLevel::Info, message);
    EXPECT_EQ(fs::file_size(log_), kLimit - 1);
    EXPECT_FALSE(fs::exists(numbered(1)));
}

TEST_F(FileLogSinkTest, TheLineThatCrossesTheLimitStaysInTheRotatedFile) {
    fillActive(kLimit - 5);
    FileLogSink sink(log_);
    sink.write(LogLevel::Warn, "crossing");
    EXPECT_TRUE(endsWith(numbered(1), "] [WARN] crossing\n"));
    // The line is not split at the limit: all of it goes to .1, which ends up larger than kLimit.
    EXPECT_GT(fs::file_size(numbered(1)), kLimit);
    sink.write(LogLevel::Info, "next");
    // The next write starts a new active file that holds only its own line.
    EXPECT_TRUE(std::regex_match(readFile(log_), std::regex(R"(\[.{12}\] \[INFO\] next\n)")));
}

TEST_F(FileLogSinkTest, GapsMoveUpWithTheNumberedFiles) {
    writeFile(numbered(1), "one");
    writeFile(numbered(2), "two");
    writeFile(numbered(4), "four");
    // Already at the limit, so the next write goes past it and rotates.
    fillActive(kLimit);
    FileLogSink sink(log_);
    sink.write(LogLevel::Info, "rotate");
    EXPECT_TRUE(endsWith(numbered(1), "rotate\n"));
    // Each numbered file moves up by one and the active file becomes .1; since .3 was missing,
    // nothing lands in .4 and the gap moves up with the files.
    EXPECT_EQ(readFile(numbered(2)), "one");
    EXPECT_EQ(readFile(numbered(3)), "two");
    EXPECT_FALSE(fs::exists(numbered(4)));
    EXPECT_EQ(readFile(numbered(5)), "four");
}

TEST_F(FileLogSinkTest, KeepsFiveFilesAndDropsTheOldest) {
    FileLogSink sink(log_);
    for (int generation = 1; generation <= 6; ++generation) {
        fillActive(kLimit);
        sink.write(LogLevel::Info, "generation " + std::to_string(generation));
    }
    // After six rotations .1 holds generation 6 and .5 holds generation 2, hence 7 - n; generation
    // 1 was pushed past .5 and removed.
    for (int n = 1; n <= 5; ++n) {
        EXPECT_TRUE(endsWith(numbered(n), "generation " + std::to_string(7 - n) + "\n")) << n;
    }
    EXPECT_FALSE(fs::exists(numbered(6)));
    // The last write rotated, so no active file remains.
    EXPECT_FALSE(fs::exists(log_));
}

// A non-empty folder where .5 should go: .5 cannot be removed, so moving .4 onto it fails.
TEST_F(FileLogSinkTest, AFailedRotationWarnsOnceAndKeepsEveryFile) {
    for (int n = 1; n <= 4; ++n) {
        writeFile(numbered(n), "old " + std::to_string(n));
    }
    // The subfolder keeps .5 non-empty, so it cannot be removed.
    fs::create_directories(numbered(5) / "occupied");
    FileLogSink sink(log_);

    // Captures stderr from here on, so only these writes' messages count.
    StderrCapture err;
    fillActive(kLimit);
    sink.write(LogLevel::Info, "first failure");
    // Still over the limit, so this write tries to rotate again; it fails and prints nothing.
    sink.write(LogLevel::Info, "retried silently");
    // The failing step is the first move of the shift, so no numbered file had moved yet.
    const std::string expected = "[korvel-log-rotation] MoveFileExW(" + numbered(4).string() +
                                 " -> " + numbered(5).string() +
                                 ") failed (GetLastError=5); log will continue at oversize. "
                                 "(one-shot warning)\n";
    EXPECT_EQ(err.text(), expected);
    EXPECT_TRUE(endsWith(log_, "retried silently\n"));
    // Both lines were appended to the active file, which now exceeds the limit.
    EXPECT_GT(fs::file_size(log_), kLimit);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(readFile(numbered(n)), "old " + std::to_string(n));
    }

    // Later rotations work again once the way is clear, and a second failure stays silent.
    fs::remove_all(numbered(5));
    // With .5 clear, .4 moves to .5 and the active file to .1.
    sink.write(LogLevel::Info, "rotates");
    EXPECT_TRUE(endsWith(numbered(1), "rotates\n"));
    EXPECT_EQ(readFile(numbered(5)), "old 4");
    fs::remove(numbered(5));
    fs::create_directories(numbered(5) / "occupied");
    // Refills the active file to the limit so the next write meets the blocked .5 again.
    fillActive(kLimit);
    sink.write(LogLevel::Info, "fails again");
    // The text is unchanged: the warning stays one-shot even after a successful rotation in
    // between.
    EXPECT_EQ(err.text(), expected);
}

// The active file cannot be moved at all: the numbered files must not be shifted and lost.
TEST_F(FileLogSinkTest, AStuckActiveFileLeavesTheNumberedFilesAlone) {
    for (int n = 1; n <= 5; ++n) {
        writeFile(numbered(n), "old " + std::to_string(n));
    }
    // A non-empty folder at the .rotating name blocks the move of the active file; the warning
    // still names that move active -> .1.
    fs::create_directories(fs::path(log_.string() + ".rotating") / "occupied");
    FileLogSink sink(log_);

    StderrCapture err;
    fillActive(kLimit);
    // Each write is over the limit and retries the rotation, but only one warning appears.
    for (int i = 0; i < 3; ++i) {
        sink.write(LogLevel::Info, "kept " + std::to_string(i));
    }
    EXPECT_EQ(err.text(),
              "[korvel-log-rotation] MoveFileExW(active -> .1) failed (GetLastError=5); log will "
              "continue at oversize. (one-shot warning)\n");
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(readFile(numbered(n)), "old " + std::to_string(n));
    }
    EXPECT_TRUE(endsWith(log_, "kept 2\n"));
}

TEST_F(FileLogSinkTest, AnUnopenableFileLosesTheLineSilently) {
    // A folder stands where the active file should be, so every open fails.
    fs::create_directories(log_ / "occupied");
    FileLogSink sink(log_);
    StderrCapture err;
    sink.write(LogLevel::Error, "lost");
    // Unlike a failed rotation, a failed open prints nothing.
    EXPECT_EQ(err.text(), "");
}

// Two sinks on one file from two threads: the class-wide lock keeps every line whole.
TEST_F(FileLogSinkTest, SinksShareOneLock) {
    // Two separate sink objects on one path, so only a lock shared by all sinks can keep their
    // writes apart.
    FileLogSink a(log_);
    FileLogSink b(log_);
    // Each line is 22 + 201 + 1 = 224 bytes, and 600 of them make 134,400 bytes, far below the
    // limit, so no rotation takes part.
    const std::string payload(200, 'p');
    std::thread ta([&] {
        for (int i = 0; i < 300; ++i)
            a.write(LogLevel::Info, "a" + payload);
    });
    std::thread tb([&] {
        for (int i = 0; i < 300; ++i)
            b.write(LogLevel::Info, "b" + payload);
    });
    ta.join();
    tb.join();
    const std::regex whole(R"(\[.{12}\] \[INFO\] [ab]p{200})");
    std::istringstream in(readFile(log_));
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
    // 600 whole lines show that no write was lost or merged into another.
    EXPECT_EQ(count, 600);
}

}  // namespace
