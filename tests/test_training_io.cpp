/*
 * Tests saving the detector's profile to disk through a temporary file. The profile is first
 * written by the detector's own saveTrainingData to the target path plus ".tmp", then swapped into
 * place. The logged error texts name ReplaceFileW and a MoveFileExW fallback on every platform.
 * The missing folder is created first. The tests check the Info and Error lines, that only the
 * final file remains, that an old file survives every failure, that overlapping saves both
 * succeed, and how the default profile folder is chosen from the environment.
 */
#include "driver/runtime/training_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detection/fft_noise_detector.h"
#include "platform/win_combaseapi.h"
#include "platform/win_crt.h"
#include "tests/support/os/child_process.h"
#include "tests/support/os/folder_write_denial.h"
#include "tests/support/os/log_capture.h"
#if defined(_WIN32)
#include "tests/support/os/roaming_folder.h"
#endif
#include "tests/support/audio/signals.h"
#include "tests/support/os/scoped_env.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/os/wine_skips.h"

namespace korvel::driver {
namespace {

namespace fs = std::filesystem;
using common::LogLevel;
using detection::INoiseDetector;
using detection::TrainingProfile;
using testing::LogCapture;
using testing::namesIn;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// ".tmp" is appended to the whole name, so training_data.bin becomes training_data.bin.tmp.
fs::path temporaryFor(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

constexpr std::uint32_t kRate = 48000;

// A detector as a training session makes it, not trained yet.
std::unique_ptr<INoiseDetector> sessionDetector() {
    return detection::createFFTDetector(kRate, 2048);
}

// A detector trained on a tone in blocks of the capture's size, as a session's detector is.
std::unique_ptr<INoiseDetector> trainedDetector() {
    constexpr std::size_t kBlock = 480;
    auto detector = sessionDetector();
    detector->startTraining();
    for (std::size_t i = 0; i < 8; ++i) {
        // Each block starts at sample i × 480, so the tone runs on without a break across the
        // eight blocks.
        const auto block = testing::sine(kBlock, 1500.0, 0.3, kRate, i * kBlock);
        detector->addTrainingSample(block.data(), block.size());
    }
    EXPECT_TRUE(detector->finishTraining());
    return detector;
}

// The bytes the detector writes when it saves on its own.
std::string savedBytes(INoiseDetector& detector) {
    // The reference file goes into a separate temporary folder so it never shows up in the
    // listings of dir_.
    const TempDir elsewhere;
    EXPECT_TRUE(detector.saveTrainingData(elsewhere / "reference.bin"));
    return readFile(elsewhere / "reference.bin");
}

void expectSameProfile(const TrainingProfile& loaded, const TrainingProfile& trained) {
    EXPECT_EQ(loaded.spectrum, trained.spectrum);
    EXPECT_EQ(loaded.sampleRate, trained.sampleRate);
    EXPECT_EQ(loaded.energyThreshold, trained.energyThreshold);
    EXPECT_EQ(loaded.correlationThreshold, trained.correlationThreshold);
    // The file stores seconds, so the trained time is cut to seconds before comparing.
    EXPECT_EQ(loaded.trainedAt,
              std::chrono::time_point_cast<std::chrono::seconds>(trained.trainedAt));
}

class TrainingIoTest : public ::testing::Test {
  protected:
    fs::path trainingPath() const { return dir_ / "training_data.bin"; }

    // Lines logged while the fixture built detector_ are cleared, so each test sees only its own.
    void SetUp() override { log_.clear(); }

    TempDir dir_;
    LogCapture log_;
    std::unique_ptr<INoiseDetector> detector_ = trainedDetector();
};

TEST_F(TrainingIoTest, FirstSaveCreatesTheFolderAndLoadsBackAsTheDetectorHoldsIt) {
    const fs::path path = dir_ / "a" / "b" / "training_data.bin";
    EXPECT_TRUE(saveTrainingFile(path, *detector_));

    EXPECT_EQ(namesIn(path.parent_path()), std::vector<std::string>{"training_data.bin"});
    // The first line is the detector's own, naming the temporary file. The second comes from the
    // save after the swap, naming the final path.
    EXPECT_EQ(
        log_.texts(LogLevel::Info),
        (std::vector<std::string>{"Saved training data to: " + temporaryFor(path).string(),
                                  "training_io: wrote training_data.bin to " + path.string()}));
    EXPECT_TRUE(log_.texts(LogLevel::Error).empty());
    EXPECT_EQ(readFile(path), savedBytes(*detector_));

    const auto loaded = sessionDetector();
    ASSERT_TRUE(loaded->loadTrainingData(path));
    expectSameProfile(loaded->getProfile(), detector_->getProfile());
}

TEST_F(TrainingIoTest, ExistingFileIsReplacedInOneStep) {
    writeFile(trainingPath(), "old profile");
#if !defined(_WIN32)
    const fs::perms kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(trainingPath(), kept);
    // The old file is opened before the save, so the check below can tell a swap from an overwrite
    // in place.
    std::ifstream oldReader(trainingPath(), std::ios::binary);
#endif

    EXPECT_TRUE(saveTrainingFile(trainingPath(), *detector_));

    EXPECT_EQ(readFile(trainingPath()), savedBytes(*detector_));
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"training_data.bin"});
#if !defined(_WIN32)
    // A reader of the old file still sees it whole: the new file took its place by a swap.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oldReader), {}), "old profile");
    // Only the replace keeps the replaced file's permissions; a plain move would not.
    EXPECT_EQ(fs::status(trainingPath()).permissions(), kept);
#endif
    EXPECT_TRUE(log_.texts(LogLevel::Error).empty());
}

#if defined(_WIN32)
// On Windows a save that meets a reader of the profile (a reload on the detection thread) cannot
// swap the files: the reader shares reading and writing but not deletion, so the replace meets a
// sharing violation and the move fallback, which would delete the open file, is denied. The save
// says so, and the profile in place stays whole.
TEST_F(TrainingIoTest, SaveMeetingAReaderFailsAndLeavesTheProfileWhole) {
    writeFile(trainingPath(), "old profile");
    std::FILE* reading = _wfsopen(trainingPath().c_str(), L"rb", _SH_DENYNO);
    ASSERT_NE(reading, nullptr);
    EXPECT_FALSE(saveTrainingFile(trainingPath(), *detector_));
    std::fclose(reading);

    EXPECT_EQ(readFile(trainingPath()), "old profile");
    EXPECT_EQ(log_.texts(LogLevel::Error),
              (std::vector<std::string>{
                  "training_io: ReplaceFileW failed (GetLastError=32)",
                  "training_io: MoveFileExW fallback also failed (GetLastError=5)"}));
    // Under Wine its own backup stays beside the file: wine::kReplaceFileLeavesItsBackup.
    if (!testing::runningUnderWine()) {
        EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"training_data.bin"});
    }
}
#endif

// Two finalize requests at once: each save must find its own temporary file whole, so both
// succeed and the profile in place is always complete.
TEST_F(TrainingIoTest, OverlappingSavesOfOnePathBothSucceedAndLeaveAWholeFile) {
    const std::string expected = savedBytes(*detector_);
    // Twenty rounds make it likely that at least some of the saves really overlap.
    for (int round = 0; round < 20; ++round) {
        bool first = false;
        bool second = false;
        std::thread other([&] { second = saveTrainingFile(trainingPath(), *detector_); });
        first = saveTrainingFile(trainingPath(), *detector_);
        other.join();
        ASSERT_TRUE(first && second) << "round " << round;
        ASSERT_EQ(readFile(trainingPath()), expected) << "round " << round;
    }
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"training_data.bin"});
}

TEST_F(TrainingIoTest, LeftOverTemporaryIsOverwritten) {
    const fs::path path = dir_ / "profile.bin";
    // 8192 bytes is longer than the 4156-byte profile, so a stale tail would show if the temporary
    // file were not truncated.
    writeFile(temporaryFor(path), std::string(8192, '#'));  // from an interrupted save

    EXPECT_TRUE(writeTrainingFileAtomically(path, *detector_));

    EXPECT_EQ(log_.texts(LogLevel::Info).back(),
              "training_io: wrote training_data.bin to " + path.string())
        << "the text names the default file whatever the target is called";
    EXPECT_EQ(readFile(path), savedBytes(*detector_));
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"profile.bin"});
}

TEST_F(TrainingIoTest, FailuresLeaveNoTemporaryFile) {
    // Each case in a folder of its own.
    const fs::path existing = dir_ / "existing" / "training_data.bin";
    const fs::path blocked = dir_ / "blocked" / "training_data.bin";
    // This path is used only by the non-Windows case. The 0xFF byte cannot appear in UTF-8.
    [[maybe_unused]] const fs::path unnamed = dir_ / "bad \xff name" / "training_data.bin";
    struct Case {
        const char* name;
        fs::path path;
        std::function<void()> arrange;
        bool trained;
        std::vector<std::string> errors;
        std::vector<std::string> namesLeft;
    };
    const std::vector<Case> cases = {
        {"detector without a profile",
         existing,
         [&] {
             fs::create_directory(existing.parent_path());
             writeFile(existing, "old profile");
         },
         false,
         {"No training data to save", "training_io: detector.saveTrainingData(tmp) failed for " +
                                          temporaryFor(existing).string()},
         {"training_data.bin"}},
        {"a folder in place of the file",
         blocked,
         [&] { fs::create_directories(blocked / "occupied"); },
         true,
         {"training_io: ReplaceFileW failed (GetLastError=5)",
          "training_io: MoveFileExW fallback also failed (GetLastError=5)"},
         {"training_data.bin"}},
#if !defined(_WIN32)
        // A POSIX name is bytes, which need not be UTF-8; every Windows name is wide text.
        {"a name without a wide form",
         unnamed,
         nullptr,
         true,
         {"training_io: MoveFileExW (fresh) failed (GetLastError=1113)"},
         {}},
#endif
    };
    for (const auto& test : cases) {
        if (test.path == blocked && testing::runningUnderWine()) {
            continue;  // wine::kReplaceFileMovesFolders
        }
        if (test.arrange) {
            test.arrange();
        }
        const auto detector = test.trained ? trainedDetector() : sessionDetector();
        // Clearing after building the detector keeps only this case's Error lines.
        log_.clear();
        EXPECT_FALSE(writeTrainingFileAtomically(test.path, *detector)) << test.name;
        EXPECT_EQ(log_.texts(LogLevel::Error), test.errors) << test.name;
        EXPECT_EQ(namesIn(test.path.parent_path()), test.namesLeft) << test.name;
    }
    // The untrained case must not have touched the earlier file.
    EXPECT_EQ(readFile(existing), "old profile");
    if (!testing::runningUnderWine()) {
        EXPECT_TRUE(fs::is_directory(blocked / "occupied"));
    }
}

#if defined(_WIN32)
// The folder the driver may not write into; Windows has no per-process file-size limit that could
// cut the write short.
TEST_F(TrainingIoTest, FailedWriteOfTheTemporaryFileKeepsTheOldFile) {
    KORVEL_SKIP_UNDER_WINE(testing::wine::kNoAccessControl);
    const fs::path tmp = temporaryFor(trainingPath());
    writeFile(trainingPath(), "old profile");
    {
        // The denial is lifted at the end of this block, before the file is read back.
        const testing::FolderWriteDenial denial(dir_.path());
        ASSERT_TRUE(denial.applied());
        log_.clear();
        EXPECT_FALSE(writeTrainingFileAtomically(trainingPath(), *detector_));
    }
    EXPECT_EQ(log_.texts(LogLevel::Error),
              (std::vector<std::string>{
                  "Failed to open file for writing: " + tmp.string(),
                  "training_io: detector.saveTrainingData(tmp) failed for " + tmp.string()}));
    EXPECT_EQ(readFile(trainingPath()), "old profile");
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"training_data.bin"});
}
#else
TEST_F(TrainingIoTest, FailedWriteOfTheTemporaryFileKeepsTheOldFile) {
    const fs::path tmp = temporaryFor(trainingPath());
    const std::string failedFor = "training_io: detector.saveTrainingData(tmp) failed for ";
    // Read and execute for everyone. Only the owner-write bit added per case decides whether the
    // folder takes new files.
    constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        const char* name;
        fs::perms folder;
        std::function<bool()> restrict;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        // The profile has 4156 bytes: the temporary file is left cut short before its removal.
        {"write beyond the file size limit",
         kReadable | fs::perms::owner_write,
         [] { return testing::limitFileSize(100); },
         {"Failed to write training data to: " + tmp.string(), failedFor + tmp.string()}},
        // The child gives up root, for whom permission bits do not apply.
        {"folder not writable",
         kReadable,
         testing::dropToNobody,
         {"Failed to open file for writing: " + tmp.string(), failedFor + tmp.string()}},
    };
    writeFile(trainingPath(), "old profile");
    for (const auto& test : cases) {
        // The folder's permissions are set in the parent so the child inherits them.
        fs::permissions(dir_.path(), test.folder);
        // The restriction applies only inside the child. Exit codes: 3 the restriction could not
        // be applied, 1 the save reported success, 2 other Error lines, 0 as expected.
        const int code = testing::exitCodeInChild([&] {
            if (!test.restrict()) {
                return 3;
            }
            log_.clear();
            if (writeTrainingFileAtomically(trainingPath(), *detector_)) {
                return 1;
            }
            const auto errors = log_.texts(LogLevel::Error);
            if (errors == test.errors) {
                return 0;
            }
            for (const auto& line : errors) {
                // The parent cannot read the child's captured log, so unexpected lines go to
                // stderr to show in the test output.
                std::cerr << test.name << ": " << line << "\n";
            }
            return 2;
        });
        EXPECT_EQ(code, 0) << test.name << " (1: reported success, 2: other Error lines)";
        EXPECT_EQ(readFile(trainingPath()), "old profile") << test.name;
        EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"training_data.bin"}) << test.name;
    }
}
#endif

TEST_F(TrainingIoTest, FolderThatCannotBeCreatedWritesNothing) {
    // A file where a folder is needed makes creating blocker/sub fail.
    writeFile(dir_ / "blocker", "a file where a folder should be");
    EXPECT_FALSE(
        writeTrainingFileAtomically(dir_ / "blocker" / "sub" / "training_data.bin", *detector_));
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"blocker"});
    const auto errors = log_.texts(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Only the prefix is compared, since the rest of the message is not fixed here.
    EXPECT_TRUE(errors[0].starts_with("training_io: could not create training data directory: "))
        << errors[0];
}

#if defined(_WIN32)
TEST_F(TrainingIoTest, DefaultPathIsTheProfileInTheDataFolder) {
    const fs::path folder = testing::roamingFolder() / "Korvel";
    EXPECT_EQ(trainingDataDirectory(), folder);
    EXPECT_EQ(defaultTrainingFilePath(), folder / "training_data.bin");
}
#else
TEST_F(TrainingIoTest, DefaultPathIsTheProfileInTheDataFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> roaming;
        fs::path folder;
    };
    const std::vector<Case> cases = {
        {"roaming folder", dir_.path().string(), dir_ / "Korvel"},
        {"no roaming folder", std::nullopt, fs::current_path() / ".korvel"},
    };
    // HOME is unset so the fallback case cannot pick a folder under the home directory.
    ScopedEnv home("HOME", std::nullopt);
    for (const auto& test : cases) {
        // With XDG_CONFIG_HOME set, the folder is <it>/Korvel. Unset, it is .korvel in the current
        // directory.
        ScopedEnv roaming("XDG_CONFIG_HOME", test.roaming);
        EXPECT_EQ(trainingDataDirectory(), test.folder) << test.name;
        EXPECT_EQ(defaultTrainingFilePath(), test.folder / "training_data.bin") << test.name;
    }
    // Resolving the paths must not create any folder.
    EXPECT_TRUE(namesIn(dir_.path()).empty()) << "nothing is created";
}
#endif

}  // namespace
}  // namespace korvel::driver
