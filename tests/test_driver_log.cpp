// The driver log function and the driver-log sink, with and without a VR runtime.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/multi_sink_logger.h"
#include "driver/log/driver_log.h"
#include "driver/log/driver_log_sink.h"
#include "tests/support/os/stderr_capture.h"
#include "tests/support/vr_runtime/fake_vr_runtime.h"

namespace {

using korvel::common::LogLevel;
using korvel::driver::driverLog;
using korvel::driver::DriverLogSink;
using korvel::testing::FakeVrRuntime;
using korvel::testing::ScopedDriverContext;
using korvel::testing::StderrCapture;

TEST(DriverLog, WithoutARuntimeWritesToTheErrorStreamWithAPrefix) {
    // Without a driver context, each formatted text goes to stderr behind a "[Korvel Driver] "
    // prefix.
    StderrCapture err;
    driverLog("HttpServer stopped\n");
    driverLog("Trying to bind to port %d...\n", 27016);
    EXPECT_EQ(err.text(),
              "[Korvel Driver] HttpServer stopped\n"
              "[Korvel Driver] Trying to bind to port 27016...\n");
}

TEST(DriverLog, InsideARuntimeWritesOnlyToItsDriverLog) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    // Inside a driver context, stderr must stay empty, so the text reaches only the runtime's log.
    StderrCapture err;
    driverLog("HttpServer created (host: %s, port: %d)\n", "127.0.0.1", 27015);
    EXPECT_EQ(runtime.driverLog.lines(),
              std::vector<std::string>{"HttpServer created (host: 127.0.0.1, port: 27015)\n"});
    EXPECT_EQ(err.text(), "");
}

TEST(DriverLog, LongTextsAreCutAt1023Characters) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    // 2000 characters plus a newline: the one line kept holds exactly 1023 characters, so the cut
    // also drops the newline.
    const std::string text(2000, 'k');
    driverLog("%s\n", text.c_str());
    ASSERT_EQ(runtime.driverLog.lines().size(), 1u);
    EXPECT_EQ(runtime.driverLog.lines()[0], std::string(1023, 'k'));
}

TEST(DriverLog, TheFetchedInterfaceIsDroppedWithTheContext) {
    {
        FakeVrRuntime runtime;
        ScopedDriverContext context(runtime);
        driverLog("inside\n");
    }
    StderrCapture err;
    driverLog("after clean-up\n");
    EXPECT_EQ(err.text(), "[Korvel Driver] after clean-up\n");
}

TEST(DriverLogSink, WritesLevelAndMessageAsAValueNotAFormat) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    DriverLogSink sink;
    sink.write(LogLevel::Error, "No device selected");
    // The message is passed as a value, not as a format, so "%" sequences appear unchanged.
    sink.write(LogLevel::Info, "100% of %s %d");
    // A level outside the known ones is written as UNKNOWN; each line gets a level tag and a
    // newline.
    sink.write(static_cast<LogLevel>(12), "odd");
    const std::vector<std::string> expected = {"[ERROR] No device selected\n",
                                               "[INFO] 100% of %s %d\n", "[UNKNOWN] odd\n"};
    EXPECT_EQ(runtime.driverLog.lines(), expected);
}

TEST(DriverLogSink, UnderTheFanOutLoggerDebugNeverArrives) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    auto logger = korvel::common::createMultiSinkLogger({korvel::driver::createDriverLogSink()});
    // The multi-sink logger drops Debug before it reaches the driver-log sink.
    logger->log(LogLevel::Debug, "dropped");
    logger->log(LogLevel::Info, "Training complete: 100 samples");
    EXPECT_EQ(runtime.driverLog.lines(),
              std::vector<std::string>{"[INFO] Training complete: 100 samples\n"});
}

TEST(DriverLog, ConcurrentCallersEachDeliverWholeTexts) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    // The interface is fetched before threads start, as the driver's start-up does.
    ASSERT_NE(vr::VRDriverLog(), nullptr);
    std::vector<std::thread> threads;
    threads.reserve(4);
    // Four threads of 200 lines each should give exactly 800 lines.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                driverLog("thread %d line %d\n", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = runtime.driverLog.lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) {
        int t = -1;
        int i = -1;
        // Each line must parse as a whole "thread t line i" text, so no text was split across
        // lines.
        EXPECT_EQ(std::sscanf(line.c_str(), "thread %d line %d\n", &t, &i), 2) << line;
    }
}

}  // namespace
