// Shows the logging channels at work: the default console logger, a fan-out logger over a
// rotating log file and the driver-log sink, and the driver log function without a runtime.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "common/file_log_sink.h"
#include "common/logger.h"
#include "common/multi_sink_logger.h"
#include "driver/driver_log.h"
#include "driver/driver_log_sink.h"

using namespace korvel;

int main() {
    common::logInfo("Console logger: ", 48000u, " Hz, sensitivity ", 0.7f);
    common::logDebug("This Debug line is dropped");

    const auto logFile = std::filesystem::temp_directory_path() / "korvel-log-demo" / "demo.log";
    std::error_code ec;
    std::filesystem::remove(logFile, ec);
    common::setLogger(common::createMultiSinkLogger(
        {driver::createDriverLogSink(), common::createFileLogSink(logFile)}));
    common::logWarn("Fan-out logger: one message, two sinks");
    driver::driverLog("driverLog without a runtime: %d%%\n", 100);

    std::ifstream in(logFile, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::cout << "log file " << logFile.string() << ":\n" << written;
    const bool ok =
        written.find("[WARN] Fan-out logger: one message, two sinks\n") != std::string::npos;
    std::cout << (ok ? "logging works\n" : "FAIL: the log file lacks the message\n");
    return ok ? 0 : 1;
}
