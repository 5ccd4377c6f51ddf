// Levels, the process-wide logger, the leveled calls, the console and the fan-out loggers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console_logger.h"
#include "common/file_log_sink.h"
#include "common/log_line.h"
#include "common/logger.h"
#include "common/multi_sink_logger.h"
#include "platform/win_base.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/scoped_time_zone.h"
#include "tests/support/os/stderr_capture.h"
#include "tests/support/os/temp_dir.h"

namespace {

using namespace korvel::common;
using korvel::testing::LogCapture;
using korvel::testing::LoggedMessage;
using korvel::testing::StderrCapture;

// Records every write under a mutex so that several threads can fan out into it. Its messages are
// read only after those threads have joined.
class RecordingSink : public ILogSink {
  public:
    void write(LogLevel level, std::string_view message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages.push_back({level, std::string(message)});
    }
    std::vector<LoggedMessage> messages;

  private:
    std::mutex mutex_;
};

// Matches "[HH:MM:SS.mmm] [LEVEL] text". Group 1 is the level and group 2 the message; it is used
// for both stderr and file lines.
const std::regex kConsoleLine(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[([A-Z]+)\] (.*))");

// Splits on newlines. A trailing newline adds no empty element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

TEST(LevelName, NamesTheSixLevelsAndNothingElse) {
    // Values 0 to 5 map to names, and any other value, including 6 and −1, gives UNKNOWN.
    const std::pair<int, const char*> cases[] = {{0, "TRACE"},   {1, "DEBUG"},   {2, "INFO"},
                                                 {3, "WARN"},    {4, "ERROR"},   {5, "FATAL"},
                                                 {6, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(levelName(static_cast<LogLevel>(value)), name) << value;
    }
}

TEST(LeveledCalls, JoinArgumentsWithoutSeparatorsInDefaultFormatting) {
    LogCapture capture;
    const HRESULT changedMode = static_cast<HRESULT>(0x80010106u);
    // Arguments are joined with no separator. An unsigned short prints as a number, and floats use
    // default stream formatting, so 48000.0f gives "48000" and 0.00001f gives "1e-05".
    logInfo("Audio format: ", 48000ul, " Hz, ", static_cast<unsigned short>(2), " channels");
    logWarn("attempt", 1, "/3 rate ", 48000.0f, " sensitivity ", 0.7f, " tiny ", 0.00001f);
    // HRESULT is signed, so 0x80010106 prints as −2147417850.
    logError("Failed: ", changedMode);
    logInfo("");
    logDebug("size ", std::size_t{1025}, " ms ", 200ll);
    const std::vector<LoggedMessage> expected = {
        {LogLevel::Info, "Audio format: 48000 Hz, 2 channels"},
        {LogLevel::Warn, "attempt1/3 rate 48000 sensitivity 0.7 tiny 1e-05"},
        {LogLevel::Error, "Failed: -2147417850"},
        {LogLevel::Info, ""},
        {LogLevel::Debug, "size 1025 ms 200"},
    };
    EXPECT_EQ(capture.messages(), expected);
}

TEST(ProcessWideLogger, NullReplacementIsIgnored) {
    LogCapture capture;
    // A null replacement leaves the current logger in place.
    setLogger(nullptr);
    logInfo("still here");
    EXPECT_EQ(capture.texts(LogLevel::Info), std::vector<std::string>{"still here"});
    EXPECT_NE(getLogger(), nullptr);
}

TEST(ProcessWideLogger, DefaultsToTheConsoleDroppingDebug) {
    ASSERT_NE(dynamic_cast<ConsoleLogger*>(getLogger().get()), nullptr);
    StderrCapture err;
    logDebug("built but dropped");
    logInfo("Training mode started");
    const auto written = lines(err.text());
    ASSERT_EQ(written.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written[0], m, kConsoleLine)) << written[0];
    EXPECT_EQ(m[1], "INFO");
    EXPECT_EQ(m[2], "Training mode started");
}

// Levels compare as signed values: −3 falls below the threshold and is dropped, while 7 passes and
// prints as UNKNOWN.
TEST(ConsoleLogger, FiltersBySignedLevelAndWritesMessagesUnchanged) {
    ConsoleLogger logger;
    StderrCapture err;
    logger.log(LogLevel::Debug, "dropped");
    logger.log(static_cast<LogLevel>(-3), "dropped too");
    // The newline is not escaped, so this message spans two stderr lines. That is why four lines
    // are expected.
    logger.log(LogLevel::Warn, "two\nlines");
    logger.log(static_cast<LogLevel>(7), "odd level");
    // An empty message still writes its timestamp and level prefix.
    logger.log(LogLevel::Error, "");
    const std::string text = err.text();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    const auto written = lines(text);
    ASSERT_EQ(written.size(), 4u) << text;
    EXPECT_TRUE(std::regex_match(written[0], std::regex(R"(\[.{12}\] \[WARN\] two)")));
    EXPECT_EQ(written[1], "lines");
    EXPECT_TRUE(std::regex_match(written[2], std::regex(R"(\[.{12}\] \[UNKNOWN\] odd level)")));
    EXPECT_TRUE(std::regex_match(written[3], std::regex(R"(\[.{12}\] \[ERROR\] )")));

    logger.setLevel(LogLevel::Error);
    EXPECT_EQ(logger.getLevel(), LogLevel::Error);
}

TEST(LogLine, ShowsLocalTimeWithMilliseconds) {
    // Forcing UTC makes local time equal UTC. 86,399,999 ms is the last millisecond of a day, and
    // 24·365 + 9 hours lands at 09:00, so only the time of day shows.
    korvel::testing::ScopedTimeZone utc("UTC0");
    using std::chrono::milliseconds;
    const std::chrono::system_clock::time_point epoch{};
    EXPECT_EQ(formatLogLine(LogLevel::Info, "Training mode started", epoch + milliseconds(5)),
              "[00:00:00.005] [INFO] Training mode started");
    EXPECT_EQ(formatLogLine(LogLevel::Error, "x", epoch + milliseconds(86'399'999)),
              "[23:59:59.999] [ERROR] x");
    EXPECT_EQ(formatLogLine(LogLevel::Warn, "y",
                            epoch + std::chrono::hours(24 * 365 + 9) + std::chrono::minutes(5) +
                                std::chrono::seconds(7) + milliseconds(42)),
              "[09:05:07.042] [WARN] y");
}

TEST(MultiSinkLogger, HandsAcceptedMessagesToEverySinkInOrder) {
    auto first = std::make_shared<RecordingSink>();
    auto second = std::make_shared<RecordingSink>();
    // The null sink is skipped. The default threshold drops Debug and −1, while level 9 passes
    // unchanged to both sinks.
    MultiSinkLogger logger({first, nullptr, second});
    logger.log(LogLevel::Debug, "dropped");
    logger.log(static_cast<LogLevel>(-1), "dropped");
    logger.log(LogLevel::Info, "a");
    logger.log(static_cast<LogLevel>(9), "b");
    const std::vector<LoggedMessage> expected = {{LogLevel::Info, "a"},
                                                 {static_cast<LogLevel>(9), "b"}};
    EXPECT_EQ(first->messages, expected);
    EXPECT_EQ(second->messages, expected);

    logger.setLevel(LogLevel::Debug);
    logger.log(LogLevel::Debug, "now kept");
    EXPECT_EQ(first->messages.size(), 3u);

    // With no sinks, logging must simply do nothing.
    MultiSinkLogger empty({});
    empty.log(LogLevel::Error, "goes nowhere");
}

// Several threads log through one fan-out logger: every sink sees every message whole, and all
// sinks see the same order.
TEST(MultiSinkLogger, ThreadsNeverInterleaveInsideASinkAndSinksAgreeOnOrder) {
    korvel::testing::TempDir dir;
    auto recorder = std::make_shared<RecordingSink>();
    // The file sink writes the same line format as the console, so kConsoleLine also matches file
    // lines.
    auto logger = createMultiSinkLogger({recorder, createFileLogSink(dir / "korvel-driver.log")});

    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The 40 dots lengthen each message so that a torn or interleaved write would
                // break the line match.
                logger->log(LogLevel::Info, "thread " + std::to_string(t) + " message " +
                                                std::to_string(i) + std::string(40, '.'));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const auto fileLines = lines(korvel::testing::readFile(dir / "korvel-driver.log"));
    ASSERT_EQ(recorder->messages.size(), static_cast<std::size_t>(kThreads * kPerThread));
    ASSERT_EQ(fileLines.size(), recorder->messages.size());
    std::vector<int> next(kThreads, 0);
    // The i-th file line must carry the i-th recorded text, so both sinks saw one shared order.
    // Meanwhile, next[] checks that each thread's indices rise by one.
    for (std::size_t i = 0; i < fileLines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(fileLines[i], m, kConsoleLine)) << fileLines[i];
        EXPECT_EQ(m[2], recorder->messages[i].text);
        int thread = 0;
        int index = 0;
        ASSERT_EQ(std::sscanf(recorder->messages[i].text.c_str(), "thread %d message %d", &thread,
                              &index),
                  2);
        EXPECT_EQ(index, next[thread]++) << "each thread's messages keep their order";
    }
}

}  // namespace
