// Runs the endpoint validation program as its own process and checks its output streams and
// exit code, also while this test or another program holds the ports it wants.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http/port_holder.h"
#include "tests/support/os/child_process.h"
#include "tests/support/os/temp_dir.h"

namespace korvel::testing {
namespace {

constexpr int kProgramPort = 27140;  // the program's first port; it tries ten more
constexpr int kProgramLastPort = kProgramPort + kServerPortRange - 1;

// The line end that the program's text-mode streams write.
#if defined(_WIN32)
constexpr const char* kEol = "\r\n";
#else
constexpr const char* kEol = "\n";
#endif

std::string line(const std::string& text) {
    return text + kEol;
}

struct ProgramRun {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the program with its standard output and error stream in files, and waits for it.
ProgramRun runCheck() {
    TempDir dir;
    const int exitCode = runProgram(KORVEL_ENDPOINT_CHECK, dir / "out", dir / "err");
    EXPECT_NE(exitCode, -1) << "the program did not run to its end";
    return {exitCode, readFile(dir / "out"), readFile(dir / "err")};
}

// The error-stream lines that are not the server's own log lines.
std::vector<std::string> foreignLines(const std::string& err) {
    std::vector<std::string> foreign;
    std::istringstream lines(err);
    for (std::string text; std::getline(lines, text);) {
        if (text.ends_with('\r')) {
            text.pop_back();
        }
        if (!text.starts_with("[Korvel Driver] ")) {
            foreign.push_back(text);
        }
    }
    return foreign;
}

// The port that the program's server says it bound; 0 when it says none.
int boundPort(const std::string& err) {
    const std::string bound = "[Korvel Driver] Successfully bound to port ";
    const std::size_t at = err.find(bound);
    return at == std::string::npos ? 0 : std::stoi(err.substr(at + bound.size()));
}

TEST(EndpointCheckTest, PassesAndSaysSoOnItsOutputOnly) {
    const ProgramRun run = runCheck();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, line("all tests passed"));
    EXPECT_EQ(foreignLines(run.err), std::vector<std::string>{}) << run.err;
    EXPECT_NE(run.err.find(line("[Korvel Driver] HttpServer stopped")), std::string::npos)
        << run.err;
}

// The first port of the program's that is free is held here; those before it are held by other
// programs. The program binds a later one and its client finds it there.
TEST(EndpointCheckTest, PassesOnTheNextPortWhenItsPortIsTaken) {
    const int held = findFreePortRun(kProgramPort, 1);
    ASSERT_TRUE(held != 0 && held < kProgramLastPort) << "no two of the program's ports are free";
    const PortHolder taken(held);
    ASSERT_TRUE(taken.holds());
    const ProgramRun run = runCheck();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, line("all tests passed"));
    EXPECT_NE(run.err.find(line("[Korvel Driver] HttpServer failed to bind to 127.0.0.1:" +
                                std::to_string(held) + " (port may be in use)")),
              std::string::npos)
        << run.err;
    EXPECT_GT(boundPort(run.err), held) << run.err;
}

// Each port is held here, or by another program that took it first.
TEST(EndpointCheckTest, FailsItsFirstCheckWhenNoPortBinds) {
    std::vector<std::unique_ptr<PortHolder>> taken;
    for (int port = kProgramPort; port <= kProgramLastPort; ++port) {
        taken.push_back(std::make_unique<PortHolder>(port));
        ASSERT_FALSE(portIsFree(port)) << port;
    }
    const ProgramRun run = runCheck();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(foreignLines(run.err), std::vector<std::string>{"FAIL: server.Start() at line 126"})
        << run.err;
    EXPECT_TRUE(run.err.ends_with(line("FAIL: server.Start() at line 126"))) << run.err;
}

}  // namespace
}  // namespace korvel::testing
