// Runs the endpoint validation program as its own process and checks its output streams and
// exit code, also while this test holds the ports it wants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/port_holder.h"
#include "tests/support/temp_dir.h"

namespace korvel::testing {
namespace {

constexpr int kProgramPort = 27140;  // the program's first port; it tries ten more

struct ProgramRun {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the program with its standard output and error stream in files, and waits for it.
ProgramRun runProgram() {
    TempDir dir;
    const std::string outPath = (dir / "out").string();
    const std::string errPath = (dir / "err").string();
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::execl(KORVEL_ENDPOINT_CHECK, KORVEL_ENDPOINT_CHECK, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
}

// The error-stream lines that are not the server's own log lines.
std::vector<std::string> foreignLines(const std::string& err) {
    std::vector<std::string> foreign;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("[Korvel Driver] ")) {
            foreign.push_back(line);
        }
    }
    return foreign;
}

TEST(EndpointCheckTest, PassesAndSaysSoOnItsOutputOnly) {
    const ProgramRun run = runProgram();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "all tests passed\n");
    EXPECT_EQ(foreignLines(run.err), std::vector<std::string>{}) << run.err;
    EXPECT_NE(run.err.find("[Korvel Driver] HttpServer stopped\n"), std::string::npos) << run.err;
}

TEST(EndpointCheckTest, PassesOnTheNextPortWhenItsPortIsTaken) {
    const PortHolder taken(kProgramPort);
    ASSERT_TRUE(taken.holds());
    const ProgramRun run = runProgram();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "all tests passed\n");
    EXPECT_NE(run.err.find("Successfully bound to port 27141\n"), std::string::npos) << run.err;
}

TEST(EndpointCheckTest, FailsItsFirstCheckWhenNoPortBinds) {
    std::vector<std::unique_ptr<PortHolder>> taken;
    for (int port = kProgramPort; port <= kProgramPort + 10; ++port) {
        taken.push_back(std::make_unique<PortHolder>(port));
        ASSERT_TRUE(taken.back()->holds()) << port;
    }
    const ProgramRun run = runProgram();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(foreignLines(run.err), std::vector<std::string>{"FAIL: server.Start() at line 126"})
        << run.err;
    EXPECT_TRUE(run.err.ends_with("FAIL: server.Start() at line 126\n")) << run.err;
}

}  // namespace
}  // namespace korvel::testing
