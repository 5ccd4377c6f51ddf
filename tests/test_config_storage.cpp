/*
 * Tests for the config storage: where the config folder lies, how a load treats a missing, valid,
 * corrupt, locked or misplaced file, how corrupt files are moved aside under time-stamped names
 * and old backups pruned, and how a save writes a temporary file and swaps it in. Each fixture
 * test gets a fresh temporary folder and a log capture, and most tests compare the exact log
 * lines, rendered by describe, as well as the folder's contents. A load that must leave the
 * caller's record alone is checked against changedRecord, which differs from the defaults, so a
 * silent reset to defaults would show.
 */
#include "driver/config/config_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win_crt.h"
#include "tests/support/os/child_process.h"
#include "tests/support/os/log_capture.h"
#if defined(_WIN32)
#include "tests/support/os/roaming_folder.h"
#endif
#include "tests/support/os/scoped_env.h"
#include "tests/support/os/scoped_time_zone.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/os/thread_barrier.h"
#include "tests/support/os/wine_skips.h"

namespace korvel::driver {
namespace {

namespace fs = std::filesystem;
using common::LogLevel;
using core::AppConfig;
using testing::LockHolder;
using testing::LogCapture;
using testing::LoggedMessage;
using testing::namesIn;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTimeZone;
using testing::TempDir;
using testing::writeFile;

// Backup names are this prefix plus a stamp; the match in backupNamesIn is case sensitive, so
// "Config.json.corrupted.…" is not a backup.
constexpr const char* kBackupPrefix = "config.json.corrupted.";

// Messages as "LEVEL text", so that failures print readably.
std::vector<std::string> describe(const std::vector<LoggedMessage>& messages) {
    std::vector<std::string> lines;
    lines.reserve(messages.size());
    for (const auto& message : messages) {
        // levelName gives the level word seen in the expectations, such as "INFO", "WARN" or
        // "ERROR".
        lines.push_back(std::string(common::levelName(message.level)) + " " + message.text);
    }
    return lines;
}

// Keeps only the names in the folder that start with kBackupPrefix, so notes, the config file
// itself and the temporary file are left out of backup counts.
std::vector<std::string> backupNamesIn(const fs::path& folder) {
    auto names = namesIn(folder);
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(kBackupPrefix); });
    return names;
}

bool isTimeStampedBackup(const std::string& name) {
    // regex_match must cover the whole name: eight digits, a dash, six digits, nothing after;
    // "config.json.corrupted.20261215-171209" matches, "config.json.corrupted.zzz" does not.
    static const std::regex pattern(R"(config\.json\.corrupted\.\d{8}-\d{6})");
    return std::regex_match(name, pattern);
}

// The backup suffix that a corrupt file moved aside at the given time gets.
std::string localStamp(std::time_t at) {
    // Converts to the local zone, so the stamp agrees with the one a backup made in the same
    // second gets.
    std::tm local{};
    localtime_s(&local, &at);
    // "YYYYmmdd-HHMMSS" is 15 characters, and the sixteenth byte holds the terminator.
    char stamp[16];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// The serialised text of a record, or an empty string when configText reports an error; saved
// files are compared against it byte for byte.
std::string textOf(const AppConfig& cfg) {
    std::string error;
    return core::configText(cfg, error).value_or("");
}

// Four fields differ from AppConfig{}, one of them a wide string with a non-ASCII letter, so a
// load that wrongly resets or half-fills the record no longer equals this.
AppConfig changedRecord() {
    AppConfig cfg;
    cfg.audio.bufferSizeMs = 40;
    cfg.audio.deviceId = L"mic \u00e4";
    cfg.detection.fftSize = 4096;
    cfg.training.dataFile = "other.bin";
    return cfg;
}

// Records messages and runs a hook on the logging thread at the first one.
class HookedLogger : public common::ILogger {
  public:
    explicit HookedLogger(std::function<void()> onFirst) : onFirst_(std::move(onFirst)) {}
    // Appends under the mutex, so messages() can run while another thread is logging.
    void log(LogLevel level, std::string_view message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back({level, std::string(message)});
        if (onFirst_) {
            // exchange empties onFirst_ before the call, so the hook runs at the first message
            // only, however many follow.
            std::exchange(onFirst_, nullptr)();
        }
    }
    // The level cannot be changed and always reads as Trace.
    void setLevel(LogLevel) override {}
    LogLevel getLevel() const override { return LogLevel::Trace; }
    std::vector<LoggedMessage> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    // Mutable so that the const messages() can lock it.
    mutable std::mutex mutex_;
    std::function<void()> onFirst_;
    std::vector<LoggedMessage> messages_;
};

// A fresh temporary folder per test; configPath() is config.json directly inside it.
class ConfigStorageTest : public ::testing::Test {
  protected:
    fs::path configPath() const { return dir_ / "config.json"; }

    TempDir dir_;
    LogCapture log_;
};

#if defined(_WIN32)
TEST_F(ConfigStorageTest, DataFolderIsInTheRoamingFolder) {
    // On Windows the data folder is "Korvel" inside the user's roaming folder.
    const fs::path expected = testing::roamingFolder() / "Korvel";
    EXPECT_EQ(configDirectory(), expected);
    EXPECT_EQ(configFilePath(), expected / "config.json");
}
#else
TEST_F(ConfigStorageTest, DataFolderFollowsTheRoamingFolder) {
    {
        // With XDG_CONFIG_HOME set, the folder is "Korvel" beneath it.
        ScopedEnv xdg("XDG_CONFIG_HOME", dir_.path().c_str());
        EXPECT_EQ(configDirectory(), dir_ / "Korvel");
        EXPECT_EQ(configFilePath(), dir_ / "Korvel" / "config.json");
    }
    // With neither XDG_CONFIG_HOME nor HOME set, the folder falls back to ".korvel" in the current
    // directory.
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(configDirectory(), fs::current_path() / ".korvel");
    // Asking for the folder must not create it.
    EXPECT_TRUE(namesIn(dir_.path()).empty()) << "nothing is created";
}
#endif

TEST_F(ConfigStorageTest, MissingFileKeepsTheRecordAndCreatesNothing) {
    struct Case {
        fs::path path;
        int error;
    };
    // A missing file in an existing folder and one in a missing folder; each case logs its own
    // errno value.
    const std::vector<Case> cases = {{configPath(), 2}, {dir_ / "missing" / "config.json", 3}};
    for (const auto& test : cases) {
        log_.clear();
        AppConfig cfg = changedRecord();
        EXPECT_TRUE(loadConfigJson(test.path, cfg));
        EXPECT_EQ(cfg, changedRecord());
        EXPECT_EQ(describe(log_.messages()),
                  std::vector<std::string>{"INFO No config file at " + test.path.string() +
                                           "; using defaults (errno=" + std::to_string(test.error) +
                                           ")"});
    }
    // Neither the folder nor a file was created by the failed reads.
    EXPECT_TRUE(namesIn(dir_.path()).empty());

    log_.clear();
    AppConfig cfg;
    // An empty path is the one case here where loading returns false, and it logs nothing.
    EXPECT_FALSE(loadConfigJson(fs::path(), cfg));
    EXPECT_TRUE(log_.messages().empty()) << "an empty path logs nothing";
}

TEST_F(ConfigStorageTest, LoadsTheValuesOfAValidFile) {
    // Unknown keys such as "extra" are ignored rather than treated as corruption.
    writeFile(configPath(), R"({"audio": {"bufferSizeMs": 20}, "version": 3, "extra": [1]})");
    AppConfig cfg;
    EXPECT_TRUE(loadConfigJson(configPath(), cfg));
    AppConfig expected;
    expected.audio.bufferSizeMs = 20;
    expected.version = 3;  // loading does not validate
    EXPECT_EQ(cfg, expected);
    EXPECT_EQ(describe(log_.messages()),
              std::vector<std::string>{"INFO Driver loaded config from: " + configPath().string()});
}

TEST_F(ConfigStorageTest, DeeplyNestedObjectLoadsWithoutExhaustingTheStack) {
    // 200000 nested objects: a parser that recursed once per level could exhaust the stack here.
    constexpr int kDepth = 200000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) {
        text += R"({"a":)";
    }
    text += "1" + std::string(kDepth, '}');
    writeFile(configPath(), text);
    AppConfig cfg = changedRecord();
    EXPECT_TRUE(loadConfigJson(configPath(), cfg));
    // The only key, "a", is unknown, so the record keeps every value it had.
    EXPECT_EQ(cfg, changedRecord());
    EXPECT_TRUE(log_.contains("Driver loaded config from: "));
}

TEST_F(ConfigStorageTest, UnusableContentIsMovedAsideByteForByte) {
    struct Case {
        const char* name;
        std::string content;
    };
    // Each case must end as corrupt: comments, non-object top levels, trailing data, bad UTF-8, a
    // lone surrogate, binary bytes, 500000 unclosed arrays, and 8 MiB of spaces before a trailing
    // "x".
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"comment", "{\"version\": 1 /* one */}"},
        {"line comment", "// settings\n{}"},
        {"array", "[{\"version\": 1}]"},
        {"number", "1"},
        {"two values", "{} {}"},
        {"cut off", "{\"audio\": {"},
        {"invalid UTF-8", "{\"audio\": {\"deviceNamePattern\": \"\xff\xfe\"}}"},
        {"lone surrogate escape", R"({"audio": {"deviceNamePattern": "\ud800"}})"},
        {"binary", std::string("\x00\x01\x7f\x80\xc3", 5)},
        {"deep arrays", std::string(500000, '[')},
        {"huge", std::string(8 << 20, ' ') + "{\"version\": 1} x"},
    };
    for (const auto& test : cases) {
        // A folder per case, so each case's single backup is not mixed with another's.
        TempDir folder;
        const fs::path path = folder / "config.json";
        writeFile(path, test.content);
        log_.clear();
        AppConfig cfg;
        EXPECT_TRUE(loadConfigJson(path, cfg)) << test.name;
        EXPECT_EQ(cfg, AppConfig{}) << test.name;

        const auto names = namesIn(folder.path());
        // Exactly one name left: config.json was moved, not copied, and nothing else was written.
        ASSERT_EQ(names.size(), 1u) << test.name;
        EXPECT_TRUE(isTimeStampedBackup(names[0])) << test.name << ": " << names[0];
        // EXPECT_TRUE on == keeps megabytes of binary content out of a failure message.
        EXPECT_TRUE(readFile(folder / names[0]) == test.content) << test.name;
        EXPECT_EQ(describe(log_.messages()),
                  (std::vector<std::string>{
                      "WARN Config file corrupted; backing up and using defaults: " + path.string(),
                      "WARN Backed up corrupt config to: " + (folder / names[0]).string()}))
            << test.name;
    }
}

TEST_F(ConfigStorageTest, ConversionErrorRestoresTheRecordAndMovesTheFileAside) {
    writeFile(configPath(), R"({"version": 5})");
    AppConfig cfg = changedRecord();
    // The converter changes the record before it throws, to show that the caller's record is
    // restored from a copy rather than left half-converted.
    const bool result =
        detail::loadConfigJsonUsing(configPath(), cfg, [](const nlohmann::json& j, AppConfig& c) {
            c.version = 99;
            c.audio.deviceId.clear();
            (void)j.at("version").get<std::string>();
        });
    EXPECT_TRUE(result);
    EXPECT_EQ(cfg, changedRecord());
    const auto backups = backupNamesIn(dir_.path());
    ASSERT_EQ(backups.size(), 1u);
    // The file was moved aside as corrupt, not merely copied.
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_EQ(describe(log_.messages()),
              (std::vector<std::string>{
                  "WARN Config from_json threw: [json.exception.type_error.302] type must be "
                  "string, but is number; backing up + defaults",
                  "WARN Backed up corrupt config to: " + (dir_ / backups[0]).string()}));
}

TEST_F(ConfigStorageTest, OtherConversionExceptionsReachTheCaller) {
    writeFile(configPath(), "{}");
    AppConfig cfg;
    EXPECT_THROW(detail::loadConfigJsonUsing(configPath(), cfg,
                                             [](const nlohmann::json&, AppConfig&) {
                                                 // An exception that is not the JSON library's is not
                                                 // treated as corruption: it propagates and the file
                                                 // stays where it was.
                                                 throw std::runtime_error("not the library's");
                                             }),
                 std::runtime_error);
    EXPECT_TRUE(fs::exists(configPath()));
}

TEST_F(ConfigStorageTest, AFolderInPlaceOfTheFileIsKeptInPlace) {
    // A non-empty folder occupies the config name, so it can be neither read nor moved aside.
    fs::create_directory(configPath());
    writeFile(configPath() / "inside", "x");
    AppConfig cfg = changedRecord();
    EXPECT_TRUE(loadConfigJson(configPath(), cfg));
    EXPECT_EQ(cfg, changedRecord());
    // The folder is reported as no file and stays in place; no backup is made.
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(describe(log_.messages()),
              std::vector<std::string>{"INFO No config file at " + configPath().string() +
                                       "; using defaults (errno=5)"});
}

TEST_F(ConfigStorageTest, LockHeldThroughAllAttemptsGivesUpAfterThree) {
    const std::string content = R"({"version": 4})";
    writeFile(configPath(), content);
    // The lock is held for every attempt, so all three fail.
    LockHolder holder(configPath());
    AppConfig cfg = changedRecord();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(loadConfigJson(configPath(), cfg));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    holder.release();

    // The log announces a 50 ms retry after each of the three attempts, third included, so at
    // least 150 ms pass.
    EXPECT_GE(elapsed, std::chrono::milliseconds(150)) << "three 50 ms pauses";
    EXPECT_EQ(cfg, changedRecord());
    // A sharing violation is not corruption: the file is neither moved nor changed.
    EXPECT_EQ(readFile(configPath()), content) << "a locked file is not corrupt";
    EXPECT_EQ(describe(log_.messages()),
              (std::vector<std::string>{
                  "WARN config.json sharing violation (attempt 1/3); retrying in 50 ms",
                  "WARN config.json sharing violation (attempt 2/3); retrying in 50 ms",
                  "WARN config.json sharing violation (attempt 3/3); retrying in 50 ms",
                  "WARN config.json read failed after 3 SHARING_VIOLATION attempts; loading "
                  "defaults"}));
}

TEST_F(ConfigStorageTest, LockReleasedAfterTheFirstAttemptLoadsTheFile) {
    writeFile(configPath(), R"({"audio": {"bufferSizeMs": 30}})");
    LockHolder holder(configPath());
    // The first warning comes between the failed first attempt and the pause before the second.
    auto logger = std::make_shared<HookedLogger>([&holder] { holder.release(); });
    const auto previous = common::getLogger();
    // The hooked logger stands in for the global logger during the load only and is swapped back
    // after it.
    common::setLogger(logger);
    AppConfig cfg;
    const bool result = loadConfigJson(configPath(), cfg);
    common::setLogger(previous);

    EXPECT_TRUE(result);
    EXPECT_EQ(cfg.audio.bufferSizeMs, 30);
    EXPECT_EQ(describe(logger->messages()),
              (std::vector<std::string>{
                  "WARN config.json sharing violation (attempt 1/3); retrying in 50 ms",
                  "INFO Driver loaded config from: " + configPath().string()}));
}

TEST_F(ConfigStorageTest, PruningKeepsTheFiveGreatestBackupNames) {
    struct Case {
        const char* name;
        std::vector<std::string> older;
        std::vector<std::string> keptOlder;
    };
    // After the new backup, the five greatest names stay: the new one plus the four greatest older
    // ones. With seven older, 000001 to 000003 go; "zzz" sorts above digits so survives while
    // 000001 and 000002 go; with five older, only 000001 goes.
    const std::vector<Case> cases = {
        {"seven older backups",
         {"20200101-000001", "20200101-000002", "20200101-000003", "20200101-000004",
          "20200101-000005", "20200101-000006", "20200101-000007"},
         {"20200101-000004", "20200101-000005", "20200101-000006", "20200101-000007"}},
        {"a non-time suffix sorts above the time stamps",
         {"20200101-000001", "20200101-000002", "20200101-000003", "20200101-000004",
          "20200101-000005", "zzz"},
         {"20200101-000003", "20200101-000004", "20200101-000005", "zzz"}},
        {"five older backups",
         {"20200101-000001", "20200101-000002", "20200101-000003", "20200101-000004",
          "20200101-000005"},
         {"20200101-000002", "20200101-000003", "20200101-000004", "20200101-000005"}},
    };
    for (const auto& test : cases) {
        TempDir folder;
        for (const auto& suffix : test.older) {
            writeFile(folder / (kBackupPrefix + suffix), suffix);
        }
        // Files that are not backups, including a name differing only in case, must survive
        // pruning.
        writeFile(folder / "notes.txt", "keep me");
        writeFile(folder / "Config.json.corrupted.20000101-000000", "other case");
        writeFile(folder / "config.json", "not json");
        AppConfig cfg;
        EXPECT_TRUE(loadConfigJson(folder / "config.json", cfg)) << test.name;

        const auto isOlder = [&](const std::string& name) {
            return std::find_if(test.older.begin(), test.older.end(), [&](const std::string& s) {
                       return name == kBackupPrefix + s;
                   }) != test.older.end();
        };
        std::vector<std::string> newOnes;
        std::vector<std::string> kept;
        // Older backups are kept with their prefix stripped, to compare with the suffix lists;
        // anything else is the backup this load made.
        for (const auto& name : backupNamesIn(folder.path())) {
            (isOlder(name) ? kept : newOnes).push_back(name);
            if (isOlder(name)) {
                kept.back().erase(0, std::strlen(kBackupPrefix));
            }
        }
        ASSERT_EQ(newOnes.size(), 1u) << test.name;
        EXPECT_TRUE(isTimeStampedBackup(newOnes[0])) << test.name << ": " << newOnes[0];
        EXPECT_EQ(kept, test.keptOlder) << test.name;
        EXPECT_EQ(readFile(folder / "notes.txt"), "keep me") << test.name;
        EXPECT_EQ(readFile(folder / "Config.json.corrupted.20000101-000000"), "other case")
            << test.name;
    }
}

TEST_F(ConfigStorageTest, BackupThatCannotBeMadeLeavesEverythingInPlace) {
    // Non-empty folders under every backup name of the next seconds stand in the rename's way.
    // The clock is the one the backup name is read from: time(nullptr) lags it now and then.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Thirty seconds' worth of names are blocked, so the rename fails even if the stamp is taken a
    // little later than now.
    for (int second = 0; second < 30; ++second) {
        fs::create_directories(dir_ / (kBackupPrefix + localStamp(now + second)) / "inside");
    }
    // Six old backups, 20200101-000000 to 20200106-000000, would be pruned if pruning ran.
    for (int i = 1; i <= 6; ++i) {
        writeFile(dir_ / (kBackupPrefix + std::string("2020010") + std::to_string(i) + "-000000"),
                  "old");
    }
    writeFile(configPath(), "corrupt");
    AppConfig cfg;
    EXPECT_TRUE(loadConfigJson(configPath(), cfg));

    EXPECT_EQ(readFile(configPath()), "corrupt");
    // 30 blocking folders plus 6 old backups: a failed backup skips pruning too.
    EXPECT_EQ(backupNamesIn(dir_.path()).size(), 36u) << "nothing was pruned";
    const auto errors = log_.texts(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Could not rename corrupt config to " +
                                      (dir_ / kBackupPrefix).string()))
        << errors[0];
    // The error names the reason after ": ".
    EXPECT_NE(errors[0].find(": "), std::string::npos);
}

TEST(BackupTimestamp, IsTheLocalTimeInFifteenCharacters) {
    using namespace std::chrono;
    struct Case {
        const char* zone;
        system_clock::time_point at;
        const char* stamp;
    };
    const sys_days day = year(2026) / December / 15;
    const sys_days lastOfYear = year(2026) / December / 31;
    const Case cases[] = {
        {"UTC0", day + 17h + 12min + 9s + 999ms, "20261215-171209"},  // the fraction is dropped
        {"IST-5:30", day + 17h + 12min + 9s, "20261215-224209"},
        {"HST10", day + 7h + 5min, "20261214-210500"},
        {"IST-5:30", lastOfYear + 23h + 59min + 59s, "20270101-052959"},
    };
    for (const auto& test : cases) {
        // The zone applies to this case only.
        const ScopedTimeZone zone(test.zone);
        EXPECT_EQ(detail::backupTimestamp(test.at), test.stamp) << test.zone;
    }
}

TEST_F(ConfigStorageTest, FirstSaveCreatesTheFolderAndWritesTheDefaultDocument) {
    const fs::path path = dir_ / "a" / "b" / "config.json";
    EXPECT_TRUE(saveConfigJson(path, AppConfig{}));
    const std::string saved = readFile(path);
    // The default document is 521 bytes; the size check catches a change of format even if textOf
    // changed with it.
    EXPECT_EQ(saved.size(), 521u);
    EXPECT_EQ(saved, textOf(AppConfig{}));
    // The temporary file is gone after the swap, and both missing folders were created.
    EXPECT_EQ(namesIn(path.parent_path()), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ConfigStorageTest, SaveReplacesTheExistingFileInOneStep) {
    writeFile(configPath(), "old contents");
#if !defined(_WIN32)
    // On POSIX, a reader opened before the save keeps the old file's contents.
    std::ifstream oldReader(configPath(), std::ios::binary);
#endif
    EXPECT_TRUE(saveConfigJson(configPath(), changedRecord()));

    EXPECT_EQ(readFile(configPath()), textOf(changedRecord()));
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"config.json"});
#if !defined(_WIN32)
    // A reader of the old file still sees it whole: the new file took its place by a swap.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oldReader), {}), "old contents");
#endif

    AppConfig loaded;
    EXPECT_TRUE(loadConfigJson(configPath(), loaded));
    // A round trip: loading the saved file gives back the record that was saved.
    EXPECT_TRUE(loaded == changedRecord()) << readFile(configPath());
}

#if defined(_WIN32)
// On Windows a save that meets a load in progress cannot swap the files: the loader's open shares
// reading and writing but not deletion, so ReplaceFileW is refused. The save says so, and the
// file the loader reads stays whole.
TEST_F(ConfigStorageTest, SaveMeetingALoadInProgressFailsAndLeavesTheFileWhole) {
    writeFile(configPath(), "old contents");
    // Opened as a load would be, sharing read and write but not delete, so the swap meets it
    // mid-read.
    std::FILE* loading = _wfsopen(configPath().c_str(), L"rb", _SH_DENYNO);
    ASSERT_NE(loading, nullptr);
    EXPECT_FALSE(saveConfigJson(configPath(), changedRecord()));
    std::fclose(loading);

    EXPECT_EQ(readFile(configPath()), "old contents");
    // GetLastError 32 is what the save logs when the open file blocks ReplaceFileW.
    EXPECT_EQ(log_.texts(LogLevel::Error),
              std::vector<std::string>{"ReplaceFileW failed (GetLastError=32)"});
    // Under Wine its own backup stays beside the file: wine::kReplaceFileLeavesItsBackup.
    if (!testing::runningUnderWine()) {
        EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"config.json"});
    }
}
#endif

TEST_F(ConfigStorageTest, FailedSavesLeaveTheTargetUntouched) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> expectedNames;
        std::string expectedError;
    };
    const fs::path temp = dir_ / "config.json.tmp";
    // Two ways a save can fail before the swap: a non-empty folder sits on the temporary name, or
    // the record holds a byte that is not UTF-8 and cannot be serialised.
    const std::vector<Case> cases = {
        {"temporary file cannot be opened",
         [&] { fs::create_directories(temp / "inside"); },
         {"config.json", "config.json.tmp"},
         "Could not open temp config file: " + temp.string()},
        {"record cannot be serialised",
         nullptr,
         {"config.json"},
         "Config serialisation failed: [json.exception.type_error.316] invalid UTF-8 byte at "
         "index 0: 0xFF"},
    };
    for (const auto& test : cases) {
        writeFile(configPath(), "old");
        if (test.arrange) {
            test.arrange();
        }
        log_.clear();
        AppConfig cfg;
        if (!test.arrange) {
            // The serialisation case is the one without an arrange step; 0xFF alone is invalid
            // UTF-8 at index 0.
            cfg.steamvr.customActionBinding = std::string(1, '\xff');
        }
        EXPECT_FALSE(saveConfigJson(configPath(), cfg)) << test.name;
        EXPECT_EQ(readFile(configPath()), "old") << test.name;
        EXPECT_EQ(namesIn(dir_.path()), test.expectedNames) << test.name;
        EXPECT_EQ(log_.texts(LogLevel::Error), std::vector<std::string>{test.expectedError})
            << test.name;
        // Clears the folder left on the temporary name, so the next case starts without it.
        fs::remove_all(temp);
    }
}

// Windows has no per-process file-size limit that could cut the write short.
#if !defined(_WIN32)
TEST_F(ConfigStorageTest, WriteFailureRemovesTheTemporaryFile) {
    writeFile(configPath(), "old");
    // Runs in a child process so the file-size limit does not reach the test process.
    const int code = testing::exitCodeInChild([this] {
        korvel::testing::limitFileSize(100);  // the document has 521 bytes
        return saveConfigJson(configPath(), AppConfig{}) ? 0 : 1;
    });
    EXPECT_EQ(code, 1) << "the save reports the failure";
    EXPECT_EQ(readFile(configPath()), "old");
    // The temporary file cut short by the limit was removed, and the old file is untouched.
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"config.json"});
}
#endif

TEST_F(ConfigStorageTest, FailedSwapRemovesTheTemporaryFile) {
    // Under Wine ReplaceFileW moves folders, so this case cannot fail there.
    KORVEL_SKIP_UNDER_WINE(testing::wine::kReplaceFileMovesFolders);
    // A non-empty folder on the config name makes the final swap fail after the temporary file is
    // written.
    fs::create_directories(configPath() / "inside");
    EXPECT_FALSE(saveConfigJson(configPath(), AppConfig{}));
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(fs::is_directory(configPath() / "inside"));
    // The swap's failure is logged with the same text, code 5, on every platform this test runs
    // on.
    EXPECT_EQ(log_.texts(LogLevel::Error),
              std::vector<std::string>{"ReplaceFileW failed (GetLastError=5)"});
}

TEST_F(ConfigStorageTest, FolderThatCannotBeCreatedWritesNothing) {
    // A plain file where a parent folder must be created makes the folder creation fail.
    writeFile(dir_ / "blocker", "a file where a folder should be");
    EXPECT_FALSE(saveConfigJson(dir_ / "blocker" / "sub" / "config.json", AppConfig{}));
    EXPECT_EQ(readFile(dir_ / "blocker"), "a file where a folder should be");
    const auto errors = log_.texts(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Could not create config directory: ")) << errors[0];
}

// A POSIX name is bytes, which need not be UTF-8; every Windows name is wide text already.
#if !defined(_WIN32)
TEST_F(ConfigStorageTest, PathWithoutAWideFormFailsCleanly) {
    // 0xFF alone is not valid UTF-8, so this POSIX path has no wide form.
    const fs::path folder = dir_ / "bad \xff name";
    const fs::path path = folder / "config.json";
    AppConfig cfg = changedRecord();
    // The load treats the unconvertible path as a missing file and leaves the record alone.
    EXPECT_TRUE(loadConfigJson(path, cfg));
    EXPECT_EQ(cfg, changedRecord());
    EXPECT_FALSE(saveConfigJson(path, cfg));
    EXPECT_EQ(describe(log_.messages()),
              (std::vector<std::string>{
                  "INFO No config file at " + path.string() + "; using defaults (errno=123)",
                  "ERROR Could not open temp config file: " + path.string() + ".tmp"}));
    // The failed save left nothing behind in the folder.
    EXPECT_TRUE(namesIn(folder).empty());
}
#endif

TEST_F(ConfigStorageTest, ConcurrentSavesOfOnePathNeverLoseTheFile) {
    constexpr int kThreads = 4;
    constexpr int kSavesPerThread = 25;
    fs::create_directory(dir_ / "sub");
    // Different spellings of one file must share one lock.
    const std::vector<fs::path> spellings = {configPath(), dir_ / "." / "config.json",
                                             dir_ / "sub" / ".." / "config.json",
                                             dir_ / "config.json"};
    std::vector<AppConfig> records(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        records[t].audio.bufferSizeMs = 10 + t;
        // Each record's data file is 1000 to 4000 copies of its own letter, so a file mixed from
        // two saves matches no record.
        records[t].training.dataFile =
            std::string(std::size_t{1000} * (t + 1), static_cast<char>('a' + t));
    }
    // The barrier starts all threads together so that the saves overlap.
    testing::ThreadBarrier start(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            for (int i = 0; i < kSavesPerThread; ++i) {
                failures[t] += saveConfigJson(spellings[t], records[t]) ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // No temporary file is left behind: only config.json and the folder used by the spellings.
    EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"config.json", "sub"}));
    const std::string saved = readFile(configPath());
    // The surviving file is one whole record, whichever thread saved last.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const AppConfig& r) { return saved == textOf(r); }));
    // Not one message was logged: no save failed or retried.
    EXPECT_EQ(describe(log_.messages()), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvel::driver
