/*
 * Tests the SteamVR bindings patcher: finding the config folder through
 * LOCALAPPDATA/openvr/openvrpaths.vrpath, reading the version markers, capping report text, and
 * writing JSON through a .korvel_tmp file and a rename. It also covers merging dashboard action
 * sets into the generic headset bindings behind a one-time .korvel_backup, undoing that by restore
 * or strip, and writing or removing the per-headset files. The fixture builds a LOCALAPPDATA tree
 * in a temporary folder, points the variable at it and gathers every report the steps pass to
 * log(), which takeReports drains. Failures that need an unwritable folder run under a write
 * denial on Windows, or elsewhere in a forked child with reduced rights.
 */
#include "driver/bindings_patcher/steamvr_bindings_patcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win_base.h"
#include "tests/support/os/child_process.h"
#include "tests/support/os/folder_write_denial.h"
#include "tests/support/os/scoped_env.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/os/wine_skips.h"

namespace korvel::driver {
namespace {

namespace fs = std::filesystem;
using korvel::testing::readFile;
using korvel::testing::ScopedEnv;
using korvel::testing::TempDir;
using korvel::testing::writeFile;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Report shared by every step when LOCALAPPDATA cannot be used, whether unset or over the length
// limit.
const std::string kNoLocalAppData =
    "Korvel[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n";

// Reads an expected output file from the folder named by the KORVEL_GOLDEN_DIR macro.
std::string goldenFile(const char* name) {
    return readFile(fs::path(KORVEL_GOLDEN_DIR) / name);
}

// What a step returned and the reports it made, in order; the default is false with no reports.
struct StepOutcome {
    bool result = false;
    std::vector<std::string> reports;
};

#if defined(_WIN32)
// Runs the step in this process while the current user may not change what the folder holds.
StepOutcome runWithWritesDenied(const fs::path& folder,
                                const std::function<bool(PatchLogFn)>& step) {
    // Only expects that the denial took effect; the step runs either way.
    const korvel::testing::FolderWriteDenial denial(folder);
    EXPECT_TRUE(denial.applied());
    StepOutcome outcome;
    outcome.result = step([&outcome](const char* text) { outcome.reports.emplace_back(text); });
    return outcome;
}
#else
// Loops because write may take fewer bytes than asked; an error or a zero-byte write ends it with
// false.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until end of file, when read returns 0, or until an error; whatever arrived before an
// error is kept.
std::string readAll(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Runs a step in a forked child that `restrict` has limited first, so that the limit stays out
// of the test process. The result and each report (NUL-terminated) come back through a pipe.
StepOutcome runRestricted(const std::function<bool()>& restrict,
                          const std::function<bool(PatchLogFn)>& step) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    // Child: closes the read end, applies the restriction, runs the step and leaves with _exit, so
    // no atexit handlers or static destructors of the test program run here. Exit codes are 2 when
    // the restriction fails, 3 when the pipe write fails and 0 otherwise.
    if (pid == 0) {
        ::close(fds[0]);
        if (!restrict()) {
            ::_exit(2);
        }
        std::string reports;
        // The message is one flag byte, '1' or '0', then each report followed by a NUL; a true
        // result with the single report "a\n" sends "1a\n\0".
        const bool result = step([&reports](const char* text) {
            reports.append(text);
            reports.push_back('\0');
        });
        ::_exit(writeAll(fds[1], (result ? "1" : "0") + reports) ? 0 : 3);
    }
    ::close(fds[1]);
    // Reading to end of file works only because this process closed its own write end just before;
    // the child's exit closes the last one.
    const std::string bytes = readAll(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that could not restrict itself or write its outcome shows here as a failed
    // expectation.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    StepOutcome outcome;
    // No bytes means the child never reported; the outcome stays false with no reports.
    if (bytes.empty()) {
        return outcome;
    }
    outcome.result = bytes[0] == '1';
    // Splits the bytes after the flag at each NUL: "1a\n\0b\n\0" gives result true and reports
    // "a\n" and "b\n".
    for (std::size_t at = 1; at < bytes.size();) {
        const std::size_t end = bytes.find('\0', at);
        outcome.reports.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return outcome;
}
#endif

// A directory with content cannot be opened, replaced or copied over as a file.
void blockWithDirectory(const fs::path& path) {
    fs::create_directories(path / "occupied");
}

// Appends to the whole file name rather than replacing the extension: generic_hmd.json becomes
// generic_hmd.json.korvel_backup.
fs::path withSuffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

// A LOCALAPPDATA tree whose openvrpaths.vrpath lists one runtime folder with its config folder.
class PatcherTest : public ::testing::Test {
  protected:
    // The runtime list holds only runtime_, so by default every step resolves to configDir_, which
    // exists but starts empty.
    void SetUp() override {
        fs::create_directories(configDir_);
        writeVrpath(json{{"runtime", json::array({runtime_.string()})}}.dump());
        localAppDataEnv_.set(localAppData_.string());
    }

    void writeVrpath(const std::string& text) const {
        fs::create_directories(localAppData_ / "openvr");
        writeFile(localAppData_ / "openvr" / "openvrpaths.vrpath", text);
    }

    // Each call returns a new function that appends to reports_, so the fixture must outlive any
    // step given it.
    PatchLogFn log() {
        return [this](const char* text) { reports_.emplace_back(text); };
    }
    // Returns the reports so far and leaves the list empty, so each expectation sees only the step
    // just run.
    std::vector<std::string> takeReports() { return std::exchange(reports_, {}); }

    fs::path generic() const { return configDir_ / "vrcompositor_bindings_generic_hmd.json"; }
    fs::path backup() const { return withSuffix(generic(), ".korvel_backup"); }
    fs::path hmdBindings() const {
        return configDir_ / "vrcompositor_bindings_lighthouse_hmd.json";
    }
    fs::path hmdProfile() const { return configDir_ / "lighthouse_hmd_profile.json"; }

    // Lets the unprivileged child reach the tree; the folders themselves stay root's.
    void openTreeToOthers() const {
        // Only the temporary root's mode changes, to 0755, so that others may pass through it.
        fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    }

    static std::string patchReport(const std::string& text) { return "Korvel[patch]: " + text; }
    static std::string unpatchReport(const std::string& text) { return "Korvel[unpatch]: " + text; }
    std::string wroteHmdBindings() const {
        return patchReport("wrote " + hmdBindings().string() +
                           " (dashboard+lasermouse for lighthouse_hmd)\n");
    }
    std::string wroteHmdProfile() const {
        return patchReport("wrote " + hmdProfile().string() +
                           " (input profile for lighthouse_hmd)\n");
    }

    // Declared before the paths below because members are initialised in declaration order and
    // those paths are built from it.
    TempDir tmp_;
    const fs::path localAppData_ = tmp_ / "Local";
    const fs::path runtime_ = tmp_ / "SteamVR";
    const fs::path configDir_ = runtime_ / "resources" / "config";
    // SetUp gives the variable the tree's value; tests may change or unset it.
    ScopedEnv localAppDataEnv_{"LOCALAPPDATA"};
    std::vector<std::string> reports_;
};

// SteamVR's generic headset bindings before any patch: other members, another action set, a
// system binding of its own and text beyond ASCII.
const std::string kOriginalGeneric = R"({
  "app_key": "openvr.component.vrcompositor",
  "bindings": {
    "/actions/system": { "sources": [ { "mode": "button", "path": "/user/hand/left/input/a" } ] },
    "/actions/dashboard": { "sources": [] }
  },
  "controller_type": "generic_hmd",
  "description": "Standard-Bindung für das Headset"
}
)";

// Expected result of merging kOriginalGeneric: the system set is replaced, the two lasermouse sets
// and the current marker are added, and "/actions/dashboard" and the other members stay. Tests
// compare dump(4), whose keys come out sorted, so key order need not match the file's.
json mergedOriginal() {
    json doc = json::parse(kOriginalGeneric);
    doc["bindings"]["/actions/system"] = dashboardActionSets()[kSystemActionSet];
    doc["bindings"][kLasermouseActionSet] = dashboardActionSets()[kLasermouseActionSet];
    doc["bindings"][kLasermouseSecondaryActionSet] =
        dashboardActionSets()[kLasermouseSecondaryActionSet];
    doc[kCurrentMarker] = true;
    return doc;
}

// ---- SteamVR folder --------------------------------------------------------------------------

TEST_F(PatcherTest, ResolvesConfigFolderOfFirstRuntimeEntry) {
    // Three vrpath texts that must resolve the same: one runtime, two runtimes with ours first,
    // and trailing text after the JSON value.
    const std::string first = runtime_.string();
    const std::vector<std::string> vrpaths = {
        json{{"runtime", json::array({first})}}.dump(),
        json{{"runtime", json::array({first, (tmp_ / "Other").string()})}}.dump(),
        json{{"runtime", json::array({first})}}.dump() + " trailing text is ignored",
    };
    for (const std::string& vrpath : vrpaths) {
        writeVrpath(vrpath);
        EXPECT_EQ(resolveSteamVRConfigDir(log()), configDir_) << vrpath;
        EXPECT_THAT(takeReports(), IsEmpty()) << vrpath;
    }
}

TEST_F(PatcherTest, UsesOnlyFirstRuntimeEvenWhenItIsMissing) {
    const fs::path missing = tmp_ / "Gone";
    writeVrpath(json{{"runtime", json::array({missing.string(), runtime_.string()})}}.dump());
    // The config path is derived without checking that the first runtime's folder exists.
    EXPECT_EQ(resolveSteamVRConfigDir(log()), missing / "resources" / "config");
    EXPECT_THAT(takeReports(), IsEmpty());
}

TEST_F(PatcherTest, UnsetLocalAppDataIsReportedOnce) {
    localAppDataEnv_.unset();
    EXPECT_EQ(resolveSteamVRConfigDir(log()), fs::path());
    EXPECT_THAT(takeReports(), ElementsAre(kNoLocalAppData));
}

TEST_F(PatcherTest, LocalAppDataOf259CharactersIsUsedAnd260AreRefused) {
    // Pads the temporary root with 'L' so the whole path string is exactly 259 characters, then
    // 260; the 260 case is refused like an unset variable.
    for (const std::size_t length : {259u, 260u}) {
        const std::string base = tmp_.path().string() + "/";
        const fs::path folder = base + std::string(length - base.size(), 'L');
        ASSERT_EQ(folder.string().size(), length);
        fs::create_directories(folder / "openvr");
        writeFile(folder / "openvr" / "openvrpaths.vrpath",
                  json{{"runtime", json::array({runtime_.string()})}}.dump());
        localAppDataEnv_.set(folder.string());

        const fs::path resolved = resolveSteamVRConfigDir(log());
        if (length == 259) {
            EXPECT_EQ(resolved, configDir_);
            EXPECT_THAT(takeReports(), IsEmpty());
        } else {
            EXPECT_EQ(resolved, fs::path());
            EXPECT_THAT(takeReports(), ElementsAre(kNoLocalAppData));
        }
    }
}

TEST_F(PatcherTest, MissingPathsFileIsReported) {
    localAppDataEnv_.set((tmp_ / "Elsewhere").string());
    EXPECT_EQ(resolveSteamVRConfigDir(log()), fs::path());
    EXPECT_THAT(takeReports(),
                ElementsAre(patchReport(
                    "openvrpaths.vrpath not found at " +
                    (tmp_ / "Elsewhere" / "openvr" / "openvrpaths.vrpath").string() + "\n")));
}

TEST_F(PatcherTest, PathsFileWithoutRuntimeEntries) {
    // Every shape without a non-empty array under "runtime" gives the same report: missing key,
    // empty array, string, object, or a document that is not an object.
    for (const char* vrpath : {"{}", R"({"runtime": []})", R"({"runtime": "/steam"})",
                               R"({"runtime": {"0": "/steam"}})", R"(["/steam"])", "null"}) {
        writeVrpath(vrpath);
        EXPECT_EQ(resolveSteamVRConfigDir(log()), fs::path()) << vrpath;
        EXPECT_THAT(takeReports(),
                    ElementsAre(patchReport("openvrpaths.vrpath has no runtime entries\n")))
            << vrpath;
    }
}

TEST_F(PatcherTest, UnreadablePathsFileIsAParseFailure) {
    const std::string failed = patchReport("failed to parse openvrpaths.vrpath: ");
    // A wrong type in the first element surfaces as a type error; broken or empty text and an
    // invalid byte surface as parse errors. Only the start of each report is compared.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"runtime": [1, "/steam"]})",
         failed + "[json.exception.type_error.302] type must be string, but is number\n"},
        {R"({"runtime": [null]})",
         failed + "[json.exception.type_error.302] type must be string, but is null\n"},
        {R"({"runtime": ["/steam")", failed + "[json.exception.parse_error."},
        {"", failed + "[json.exception.parse_error."},
        {"\xff", failed + "[json.exception.parse_error."},
    };
    for (const auto& [vrpath, expected] : cases) {
        writeVrpath(vrpath);
        EXPECT_EQ(resolveSteamVRConfigDir(log()), fs::path()) << vrpath;
        const auto reports = takeReports();
        ASSERT_EQ(reports.size(), 1u) << vrpath;
        EXPECT_THAT(reports[0], StartsWith(expected)) << vrpath;
    }
}

TEST_F(PatcherTest, PathsFileThatCannotBeReadIsAParseFailure) {
    const fs::path vrpath = localAppData_ / "openvr" / "openvrpaths.vrpath";
    fs::remove(vrpath);
    // A directory where the vrpath file should be cannot be read, and the read failure is reported
    // as a parse failure.
    blockWithDirectory(vrpath);
    EXPECT_EQ(resolveSteamVRConfigDir(log()), fs::path());
    const auto reports = takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], StartsWith(patchReport("failed to parse openvrpaths.vrpath: ")));
}

TEST_F(PatcherTest, EmptyFirstRuntimeEntryIsTheCurrentFolder) {
    writeVrpath(R"({"runtime": ["", "/steam"]})");
    // An empty first entry yields a relative path, so later steps resolve it against the current
    // folder.
    EXPECT_EQ(resolveSteamVRConfigDir(log()), fs::path("resources") / "config");

    const fs::path cwd = tmp_ / "cwd";
    fs::create_directories(cwd / "resources" / "config");
    const fs::path before = fs::current_path();
    // The working folder is switched only around the patch call and restored before the checks,
    // which use absolute fixture paths.
    fs::current_path(cwd);
    const bool patched = patchSteamVRBindings(log());
    fs::current_path(before);

    EXPECT_FALSE(patched);  // no generic file there
    // The headset profile lands in the cwd-relative folder, not in the fixture's config folder.
    EXPECT_TRUE(fs::exists(cwd / "resources" / "config" / "lighthouse_hmd_profile.json"));
    EXPECT_FALSE(fs::exists(hmdProfile()));
}

// ---- Markers ---------------------------------------------------------------------------------

TEST(PatcherMarkers, OnlyBooleanTrueAtTheTopLevelMarks) {
    struct Case {
        const char* doc;
        bool current;
        bool legacy;
    };
    // Each case gives the expected current (v2) and legacy (v1) results. The markers are
    // independent, and only boolean true at the top level of an object counts; false, "true", 1,
    // null, a nested key or an array element do not.
    const Case cases[] = {
        {R"({"korvel_patched_v2": true, "bindings": {"x": 1}})", true, false},
        {R"({"korvel_patched_v1": true})", false, true},
        {R"({"korvel_patched_v1": true, "korvel_patched_v2": true})", true, true},
        {R"({"korvel_patched_v2": false})", false, false},
        {R"({"korvel_patched_v2": "true"})", false, false},
        {R"({"korvel_patched_v2": 1, "korvel_patched_v1": 1})", false, false},
        {R"({"korvel_patched_v2": null})", false, false},
        {R"({"inner": {"korvel_patched_v2": true}})", false, false},
        {R"([{"korvel_patched_v2": true}])", false, false},
        {R"("korvel_patched_v2")", false, false},
        {"null", false, false},
    };
    for (const Case& c : cases) {
        const json doc = json::parse(c.doc);
        EXPECT_EQ(hasCurrentMarker(doc), c.current) << c.doc;
        EXPECT_EQ(hasLegacyMarker(doc), c.legacy) << c.doc;
    }
}

// ---- Report function -------------------------------------------------------------------------

TEST(PatcherReports, LongTextIsCutTo1023Bytes) {
    std::vector<std::string> reports;
    const PatchLogFn log = [&reports](const char* text) { reports.emplace_back(text); };
    const std::string longText(2000, 'x');
    patchLog(log, "Korvel[patch]: %s\n", longText.c_str());
    ASSERT_EQ(reports.size(), 1u);
    // The report is capped at 1023 bytes: the 15-byte prefix plus 1008 x's, so most of the
    // argument and the trailing newline are cut.
    EXPECT_EQ(reports[0], "Korvel[patch]: " + std::string(1023 - 15, 'x'));
    patchLog(PatchLogFn(), "Korvel[patch]: %s\n", longText.c_str());  // nothing to call
}

// ---- Atomic writer ---------------------------------------------------------------------------

TEST_F(PatcherTest, WriteReplacesTargetWholeAndReusesStaleTemporary) {
    const fs::path target = configDir_ / "doc.json";
    const fs::path tmp = withSuffix(target, ".korvel_tmp");
    // Both files start larger than the new text, so the exact comparison below proves the target
    // was replaced whole and no leftover bytes of the stale temporary survive.
    writeFile(target, std::string(4096, ' ') + "{}");
    writeFile(tmp, std::string(8192, '#'));  // left behind by an interrupted run
    const json doc = {{"b", {1, 2}}, {"a", "ü"}, {"c", json::object()}};

    EXPECT_TRUE(writeJsonAtomically(target, doc, log()));
    // The writer emits 4-space indentation, sorted keys, no trailing newline, and "ü" as raw UTF-8
    // rather than an escape.
    EXPECT_EQ(
        readFile(target),
        "{\n    \"a\": \"ü\",\n    \"b\": [\n        1,\n        2\n    ],\n    \"c\": {}\n}");
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_THAT(takeReports(), IsEmpty());
}

TEST_F(PatcherTest, WriteFailuresLeaveTargetUnchangedAndNoTemporary) {
    const fs::path target = configDir_ / "doc.json";
    const fs::path tmp = withSuffix(target, ".korvel_tmp");
    const std::string original = R"({"kept": true})";
    const std::string tmpFailed = patchReport("tmp write failed for " + target.string() + ": ");
    // Every case runs the same write of a 64-character value, too large for a 16-byte limit.
    const auto write = [&target](const PatchLogFn& log) {
        return writeJsonAtomically(target, {{"new", std::string(64, 'n')}}, log);
    };
    struct Case {
        const char* what;
        std::function<StepOutcome()> run;
    };
#if defined(_WIN32)
    // Windows has no per-process file-size limit that could cut the write short.
    KORVEL_SKIP_UNDER_WINE(korvel::testing::wine::kNoAccessControl);
    const Case cases[] = {
        {"read-only folder", [&] { return runWithWritesDenied(configDir_, write); }},
    };
#else
    // The unprivileged child must be able to reach configDir_ to attempt the write at all.
    openTreeToOthers();
    // dropToNobody leaves the child unable to create the temporary in the folder;
    // limitFileSize(16) lets the write start but stops it partway.
    const Case cases[] = {
        {"read-only folder", [&] { return runRestricted(korvel::testing::dropToNobody, write); }},
        {"write beyond the file size limit",
         [&] { return runRestricted([] { return korvel::testing::limitFileSize(16); }, write); }},
    };
#endif
    for (const Case& c : cases) {
        // The target is rewritten before each case so every case starts from the same original
        // bytes.
        writeFile(target, original);
        const StepOutcome outcome = c.run();
        EXPECT_FALSE(outcome.result) << c.what;
        ASSERT_EQ(outcome.reports.size(), 1u) << c.what;
        EXPECT_THAT(outcome.reports[0], StartsWith(tmpFailed)) << c.what;
        EXPECT_EQ(readFile(target), original) << c.what;
        EXPECT_FALSE(fs::exists(tmp)) << c.what;
    }
}

TEST_F(PatcherTest, UnserialisableDocumentIsATmpWriteFailure) {
    const fs::path target = configDir_ / "doc.json";
    writeFile(target, "{}");
    // The lone byte is not valid UTF-8, so serialising fails with type_error 316 and the target
    // keeps its bytes.
    EXPECT_FALSE(writeJsonAtomically(target, {{"name", "\xc3"}}, log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(StartsWith(patchReport("tmp write failed for " + target.string() +
                                                   ": [json.exception.type_error.316]"))));
    EXPECT_EQ(readFile(target), "{}");
    EXPECT_FALSE(fs::exists(withSuffix(target, ".korvel_tmp")));
}

TEST_F(PatcherTest, FailedRenameIsReportedWithTheSystemMessage) {
    const fs::path target = configDir_ / "doc.json";
    // A non-empty directory at the target makes the final rename fail after the temporary was
    // written.
    blockWithDirectory(target);
    EXPECT_FALSE(writeJsonAtomically(target, json::object(), log()));
    // The report carries the system message for access denied, as produced by the platform layer's
    // lastErrorCode.
    EXPECT_THAT(
        takeReports(),
        ElementsAre(patchReport("rename to " + target.string() + " failed: " +
                                platform::lastErrorCode(ERROR_ACCESS_DENIED).message() + "\n")));
    EXPECT_TRUE(fs::is_directory(target / "occupied"));
    // The temporary is removed after the failed rename.
    EXPECT_FALSE(fs::exists(withSuffix(target, ".korvel_tmp")));
}

// ---- Generic headset bindings: merge ---------------------------------------------------------

TEST_F(PatcherTest, FirstPatchBacksUpThenMerges) {
    writeFile(generic(), kOriginalGeneric);
    // The first patch reports twice, in order: the backup, which holds the original bytes
    // unchanged, then the merged file.
    EXPECT_TRUE(patchGenericHmdBindings(configDir_, log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(patchReport("backed up original to " + backup().string() + "\n"),
                            patchReport("patched " + generic().string() + "\n")));
    EXPECT_EQ(readFile(backup()), kOriginalGeneric);
    EXPECT_EQ(readFile(generic()), mergedOriginal().dump(4));
    EXPECT_FALSE(fs::exists(withSuffix(generic(), ".korvel_tmp")));
}

TEST_F(PatcherTest, SecondPatchLeavesFileAndBackupAlone) {
    writeFile(generic(), kOriginalGeneric);
    ASSERT_TRUE(patchGenericHmdBindings(configDir_, log()));
    takeReports();
    // Kept to show that the second run writes nothing.
    const std::string patched = readFile(generic());

    EXPECT_TRUE(patchGenericHmdBindings(configDir_, log()));
    EXPECT_THAT(takeReports(), ElementsAre(patchReport("generic_hmd bindings already patched\n")));
    EXPECT_EQ(readFile(generic()), patched);
    EXPECT_EQ(readFile(backup()), kOriginalGeneric);
}

TEST_F(PatcherTest, MergeSetsActionSetsAndCurrentMarker) {
    // Expected bindings when the file already had another action set, which survives next to the
    // dashboard sets.
    json withOthers = dashboardActionSets();
    withOthers["/actions/other"] = {{"sources", json::array()}};
    // Other members and sets are kept, a legacy marker is dropped and a false current marker
    // becomes true. Bindings that are not an object, or are absent, become just the dashboard
    // sets, and a "null" document is merged like an empty one.
    const std::vector<std::pair<const char*, json>> cases = {
        {R"({"a": 1, "bindings": {"/actions/other": {"sources": []}}})",
         {{"a", 1}, {"bindings", withOthers}, {kCurrentMarker, true}}},
        {R"({"a": 1, "korvel_patched_v1": true, "bindings": {"/actions/other": {"sources": []}}})",
         {{"a", 1}, {"bindings", withOthers}, {kCurrentMarker, true}}},
        {R"({"korvel_patched_v2": false, "bindings": {"/actions/other": {"sources": []}}})",
         {{"bindings", withOthers}, {kCurrentMarker, true}}},
        {R"({"bindings": ["/actions/other"]})",
         {{"bindings", dashboardActionSets()}, {kCurrentMarker, true}}},
        {R"({"bindings": "none"})", {{"bindings", dashboardActionSets()}, {kCurrentMarker, true}}},
        {R"({})", {{"bindings", dashboardActionSets()}, {kCurrentMarker, true}}},
        {"null", {{"bindings", dashboardActionSets()}, {kCurrentMarker, true}}},
    };
    for (const auto& [original, merged] : cases) {
        // Removing the backup each round makes every case create one, hence the two reports.
        fs::remove(backup());
        writeFile(generic(), original);
        EXPECT_TRUE(patchGenericHmdBindings(configDir_, log())) << original;
        EXPECT_EQ(takeReports().size(), 2u) << original;  // backed up, patched
        EXPECT_EQ(readFile(generic()), merged.dump(4)) << original;
        EXPECT_EQ(readFile(backup()), original) << original;
    }
}

TEST_F(PatcherTest, CurrentlyMarkedFileIsNotRewrittenNorBackedUp) {
    // A current marker alone is enough to skip the file, even with empty bindings.
    const std::string marked = R"({"korvel_patched_v2": true, "bindings": {}})";
    writeFile(generic(), marked);
    EXPECT_TRUE(patchGenericHmdBindings(configDir_, log()));
    EXPECT_THAT(takeReports(), ElementsAre(patchReport("generic_hmd bindings already patched\n")));
    EXPECT_EQ(readFile(generic()), marked);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(PatcherTest, BackupIsMadeOnceAndNeverRefreshed) {
    writeFile(generic(), kOriginalGeneric);
    ASSERT_TRUE(patchGenericHmdBindings(configDir_, log()));
    takeReports();
    // The new file has no marker, so it is merged again while the backup keeps the first original.
    writeFile(generic(), R"({"bindings": {}, "replaced": "by a SteamVR update"})");

    EXPECT_TRUE(patchGenericHmdBindings(configDir_, log()));
    EXPECT_THAT(takeReports(), ElementsAre(patchReport("patched " + generic().string() + "\n")));
    EXPECT_EQ(readFile(backup()), kOriginalGeneric);
    EXPECT_EQ(json::parse(readFile(generic()))["replaced"], "by a SteamVR update");
}

TEST_F(PatcherTest, FailedBackupDoesNotStopTheMerge) {
    writeFile(generic(), kOriginalGeneric);
    // Blocking the backup's own temporary, generic's name plus .korvel_backup.korvel_tmp, makes
    // only the backup fail; the merge still goes ahead and the call succeeds.
    blockWithDirectory(withSuffix(backup(), ".korvel_tmp"));
    EXPECT_TRUE(patchGenericHmdBindings(configDir_, log()));
    const auto reports = takeReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_THAT(reports[0], StartsWith(patchReport("backup write failed: ")));
    EXPECT_EQ(reports[1], patchReport("patched " + generic().string() + "\n"));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(readFile(generic()), mergedOriginal().dump(4));
}

TEST_F(PatcherTest, UnusableGenericFileIsLeftUnchanged) {
    const std::string target = generic().string();
    const std::string notObject = patchReport(target + " is not a JSON object -- leaving alone\n");
    const std::string parseFailed = patchReport("failed to parse " + target + ": [json.exception.");
    // nullopt means no file at all. Missing, unparsable and non-object files all fail without a
    // write or a backup; "null" is absent here because it is merged like {}.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, patchReport("generic_hmd bindings missing at " + target + "\n")},
        {"", parseFailed},
        {R"({"bindings": )", parseFailed},
        {R"([{"bindings": {}}])", notObject},
        {R"("bindings")", notObject},
        {"42", notObject},
        {"true", notObject},
    };
    for (const auto& [original, expected] : cases) {
        fs::remove(generic());
        if (original) {
            writeFile(generic(), *original);
        }
        EXPECT_FALSE(patchGenericHmdBindings(configDir_, log())) << expected;
        EXPECT_THAT(takeReports(), ElementsAre(StartsWith(expected)));
        EXPECT_EQ(fs::exists(generic()), original.has_value()) << expected;
        if (original) {
            EXPECT_EQ(readFile(generic()), *original) << expected;
        }
        EXPECT_FALSE(fs::exists(backup())) << expected;
    }
}

// ---- Generic headset bindings: restore -------------------------------------------------------

TEST_F(PatcherTest, RestoreFromBackupWhateverTheFileHolds) {
    const std::string restored =
        unpatchReport("restored " + generic().string() + " from " + backup().string() + "\n");
    // The backup wins whatever the current file holds, even text that is not JSON or empty, and it
    // stays in place afterwards.
    for (const std::string& current : {mergedOriginal().dump(4), std::string(R"({"bindings": {}})"),
                                       std::string("{ not json"), std::string()}) {
        writeFile(backup(), kOriginalGeneric);
        writeFile(generic(), current);
        // Written again each round because the unpatch below removes them.
        ASSERT_TRUE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
        takeReports();

        EXPECT_TRUE(unpatchGenericHmdBindings(configDir_, log())) << current;
        EXPECT_THAT(takeReports(),
                    ElementsAre(restored, unpatchReport("removed " + hmdBindings().string() + "\n"),
                                unpatchReport("removed " + hmdProfile().string() + "\n")));
        EXPECT_EQ(readFile(generic()), kOriginalGeneric) << current;
        EXPECT_EQ(readFile(backup()), kOriginalGeneric) << current;
        EXPECT_FALSE(fs::exists(hmdBindings()));
        EXPECT_FALSE(fs::exists(hmdProfile()));
    }
}

TEST_F(PatcherTest, StripWithoutBackupErasesExactlyWhatTheMergeAdded) {
    // Starts from the sets the merge adds; the strip must remove each of them by name.
    json stale = dashboardActionSets();
    stale[kSystemActionSet] = {{"sources", json::array()}};  // edited since: still erased
    json staleWithOther = stale;
    staleWithOther["/actions/other"] = {{"sources", json::array({1})}};
    // Foreign members and sets survive and both markers go. With only a legacy marker, non-object
    // bindings are kept as they are, and a marker-only file ends as {}.
    const std::vector<std::pair<json, json>> cases = {
        {{{"a", {{"b", 1}}}, {"bindings", staleWithOther}, {kCurrentMarker, true}},
         {{"a", {{"b", 1}}}, {"bindings", {{"/actions/other", {{"sources", json::array({1})}}}}}}},
        {{{"bindings", stale}, {kCurrentMarker, true}, {kLegacyMarker, true}},
         {{"bindings", json::object()}}},
        {{{"bindings", json::array({1})}, {kLegacyMarker, true}}, {{"bindings", json::array({1})}}},
        {{{kCurrentMarker, true}}, json::object()},
    };
    for (const auto& [marked, stripped] : cases) {
        writeFile(generic(), marked.dump());
        EXPECT_TRUE(unpatchGenericHmdBindings(configDir_, log())) << marked;
        EXPECT_THAT(takeReports(),
                    ElementsAre(unpatchReport("erased Korvel markers + bindings in " +
                                              generic().string() + "\n")));
        EXPECT_EQ(readFile(generic()), stripped.dump(4)) << marked;
    }
}

TEST_F(PatcherTest, StripRemovesOwnHeadsetFiles) {
    writeFile(generic(), json{{kCurrentMarker, true}}.dump());
    ASSERT_TRUE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
    takeReports();
    EXPECT_TRUE(unpatchGenericHmdBindings(configDir_, log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(unpatchReport("erased Korvel markers + bindings in " +
                                          generic().string() + "\n"),
                            unpatchReport("removed " + hmdBindings().string() + "\n"),
                            unpatchReport("removed " + hmdProfile().string() + "\n")));
}

TEST_F(PatcherTest, RestoreWithoutBackupLeavesUnmarkedOrUnreadableFileAlone) {
    const std::string target = generic().string();
    // Unmarked objects and marked arrays are left alone but count as success; only an unparsable
    // file fails. In every case the file keeps its bytes and the headset files stay.
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {R"({"bindings": {}, "korvel_patched_v2": false})", true,
         unpatchReport(target + " has no Korvel marker -- leaving alone\n")},
        {R"([{"korvel_patched_v2": true}])", true,
         unpatchReport(target + " has no Korvel marker -- leaving alone\n")},
        {"{ not json", false, unpatchReport("failed to parse " + target + ": [json.exception.")},
    };
    ASSERT_TRUE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
    takeReports();
    for (const auto& [original, result, expected] : cases) {
        writeFile(generic(), original);
        EXPECT_EQ(unpatchGenericHmdBindings(configDir_, log()), result) << original;
        EXPECT_THAT(takeReports(), ElementsAre(StartsWith(expected)));
        EXPECT_EQ(readFile(generic()), original);
        EXPECT_TRUE(fs::exists(hmdBindings()));
        EXPECT_TRUE(fs::exists(hmdProfile()));
    }
}

TEST_F(PatcherTest, RestoreOfMissingFileDoesNothingEvenWithBackup) {
    writeFile(backup(), kOriginalGeneric);
    // A missing generic file ends the unpatch with success; the backup is not used.
    EXPECT_TRUE(unpatchGenericHmdBindings(configDir_, log()));
    EXPECT_THAT(takeReports(), ElementsAre(unpatchReport("target missing at " + generic().string() +
                                                         " (nothing to do)\n")));
    EXPECT_FALSE(fs::exists(generic()));
}

TEST_F(PatcherTest, FailedRestoreKeepsEveryFile) {
    const std::string patched = mergedOriginal().dump(4);
    writeFile(generic(), patched);
    writeFile(backup(), kOriginalGeneric);
    ASSERT_TRUE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
    takeReports();
    // Blocking the restore's temporary makes the restore fail; the headset files are then kept, so
    // their removal does not follow a failed restore.
    blockWithDirectory(withSuffix(generic(), ".korvel_tmp"));

    EXPECT_FALSE(unpatchGenericHmdBindings(configDir_, log()));
    EXPECT_THAT(
        takeReports(),
        ElementsAre(StartsWith(unpatchReport("restore from " + backup().string() + " failed: "))));
    EXPECT_EQ(readFile(generic()), patched);
    EXPECT_TRUE(fs::exists(hmdBindings()));
    EXPECT_TRUE(fs::exists(hmdProfile()));
}

// ---- Per-headset files -----------------------------------------------------------------------

TEST_F(PatcherTest, FreshHeadsetFilesHoldTheGoldenBytes) {
    EXPECT_TRUE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
    // Fresh files give two "wrote" reports and bytes equal to the golden files.
    EXPECT_THAT(takeReports(), ElementsAre(wroteHmdBindings(), wroteHmdProfile()));
    EXPECT_EQ(readFile(hmdBindings()), goldenFile("vrcompositor_bindings_lighthouse_hmd.json"));
    EXPECT_EQ(readFile(hmdProfile()), goldenFile("lighthouse_hmd_profile.json"));
}

TEST_F(PatcherTest, CurrentHeadsetFilesAreNotWritten) {
    // A current marker protects a file even after hand edits; a profile with both markers counts
    // as current.
    const std::string bindings = R"({"korvel_patched_v2": true, "edited": "by hand"})";
    const std::string profile = R"({"korvel_patched_v1": true, "korvel_patched_v2": true})";
    writeFile(hmdBindings(), bindings);
    writeFile(hmdProfile(), profile);
    EXPECT_TRUE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(patchReport(hmdBindings().string() + " already current\n"),
                            patchReport(hmdProfile().string() + " already current\n")));
    EXPECT_EQ(readFile(hmdBindings()), bindings);
    EXPECT_EQ(readFile(hmdProfile()), profile);
}

TEST_F(PatcherTest, LegacyHeadsetFilesAreReplacedWhole) {
    // Files with only the legacy marker are overwritten with the golden content, dropping anything
    // they held.
    writeFile(hmdBindings(), R"({"korvel_patched_v1": true, "bindings": {"/actions/own": {}}})");
    writeFile(hmdProfile(), R"({"korvel_patched_v1": true})");
    EXPECT_TRUE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
    EXPECT_THAT(
        takeReports(),
        ElementsAre(patchReport("upgraded " + hmdBindings().string() + " to current marker\n"),
                    patchReport("upgraded " + hmdProfile().string() + " to current marker\n")));
    EXPECT_EQ(readFile(hmdBindings()), goldenFile("vrcompositor_bindings_lighthouse_hmd.json"));
    EXPECT_EQ(readFile(hmdProfile()), goldenFile("lighthouse_hmd_profile.json"));
}

TEST_F(PatcherTest, ForeignHeadsetBindingsAreLeftAloneAndProfileStillWritten) {
    // Anything without a current or legacy marker counts as foreign, including empty, unparsable
    // and array texts; the call returns false but still writes the profile.
    for (const char* foreign : {R"({"bindings": {}})", R"({"korvel_patched_v2": false})",
                                R"({"korvel_patched_v2": "true"})", "", "{ not json", "[]"}) {
        // Removing the profile each round makes it be written afresh and reported.
        fs::remove(hmdProfile());
        writeFile(hmdBindings(), foreign);
        EXPECT_FALSE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log())) << foreign;
        EXPECT_THAT(takeReports(),
                    ElementsAre(patchReport(hmdBindings().string() +
                                            " exists and is not ours -- leaving alone\n"),
                                wroteHmdProfile()));
        EXPECT_EQ(readFile(hmdBindings()), foreign);
        EXPECT_EQ(readFile(hmdProfile()), goldenFile("lighthouse_hmd_profile.json"));
    }
}

TEST_F(PatcherTest, FailedBindingsWriteStillWritesProfile) {
    // The blocked temporary makes the bindings write fail; no target file appears, and the profile
    // step still runs.
    blockWithDirectory(withSuffix(hmdBindings(), ".korvel_tmp"));
    EXPECT_FALSE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
    EXPECT_THAT(takeReports(), ElementsAre(StartsWith(patchReport("tmp write failed for " +
                                                                  hmdBindings().string() + ": ")),
                                           wroteHmdProfile()));
    EXPECT_FALSE(fs::exists(hmdBindings()));
    EXPECT_TRUE(fs::exists(hmdProfile()));
}

TEST_F(PatcherTest, RemoveDeletesOnlyMarkedHeadsetFiles) {
    // With neither file present nothing is removed or reported.
    removeHmdBindingFiles(configDir_, "lighthouse_hmd", log());
    EXPECT_THAT(takeReports(), IsEmpty());

    // The legacy marker is enough to delete a bindings file; the profile has no marker and stays.
    writeFile(hmdBindings(), R"({"korvel_patched_v1": true})");
    writeFile(hmdProfile(), R"({"jsonid": "input_profile"})");
    removeHmdBindingFiles(configDir_, "lighthouse_hmd", log());
    EXPECT_THAT(
        takeReports(),
        ElementsAre(unpatchReport("removed " + hmdBindings().string() + "\n"),
                    unpatchReport(hmdProfile().string() + " is not ours -- leaving alone\n")));
    EXPECT_FALSE(fs::exists(hmdBindings()));
    EXPECT_EQ(readFile(hmdProfile()), R"({"jsonid": "input_profile"})");
}

TEST_F(PatcherTest, UndeletableHeadsetFileIsReportedAndTheOtherStillHandled) {
    ASSERT_TRUE(writeHmdBindingFiles(configDir_, "lighthouse_hmd", log()));
    takeReports();
    // The step runners need a bool, so the lambda returns true; only the reports are checked.
    const auto remove = [this](const PatchLogFn& log) {
        removeHmdBindingFiles(configDir_, "lighthouse_hmd", log);
        return true;
    };
#if defined(_WIN32)
    KORVEL_SKIP_UNDER_WINE(korvel::testing::wine::kNoAccessControl);
    const StepOutcome outcome = runWithWritesDenied(configDir_, remove);
    // The reason each failed removal must carry is the system message for access denied: the
    // Windows one here, EACCES below.
    const std::string denied = platform::lastErrorCode(ERROR_ACCESS_DENIED).message();
#else
    openTreeToOthers();
    const StepOutcome outcome = runRestricted(korvel::testing::dropToNobody, remove);
    const std::string denied = std::generic_category().message(EACCES);
#endif
    // A failed deletion of the first file does not stop the attempt on the second.
    EXPECT_THAT(
        outcome.reports,
        ElementsAre(
            unpatchReport("failed to remove " + hmdBindings().string() + ": " + denied + "\n"),
            unpatchReport("failed to remove " + hmdProfile().string() + ": " + denied + "\n")));
    EXPECT_TRUE(fs::exists(hmdBindings()));
    EXPECT_TRUE(fs::exists(hmdProfile()));
}

// ---- Entry points ----------------------------------------------------------------------------

TEST_F(PatcherTest, PatchTwiceThenUnpatchReportsInOrder) {
    writeFile(generic(), kOriginalGeneric);

    // Reports come in step order: backup and merge of the generic file, then the headset bindings,
    // then the profile.
    EXPECT_TRUE(patchSteamVRBindings(log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(patchReport("backed up original to " + backup().string() + "\n"),
                            patchReport("patched " + generic().string() + "\n"), wroteHmdBindings(),
                            wroteHmdProfile()));

    EXPECT_TRUE(patchSteamVRBindings(log()));
    // A second run writes nothing; each step reports its file as already done.
    EXPECT_THAT(takeReports(),
                ElementsAre(patchReport("generic_hmd bindings already patched\n"),
                            patchReport(hmdBindings().string() + " already current\n"),
                            patchReport(hmdProfile().string() + " already current\n")));

    // Unpatch restores from the backup and removes both headset files.
    EXPECT_TRUE(unpatchSteamVRBindings(log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(unpatchReport("restored " + generic().string() + " from " +
                                          backup().string() + "\n"),
                            unpatchReport("removed " + hmdBindings().string() + "\n"),
                            unpatchReport("removed " + hmdProfile().string() + "\n")));
    EXPECT_EQ(readFile(generic()), kOriginalGeneric);
}

TEST_F(PatcherTest, EntryPointsWithoutLocalAppData) {
    localAppDataEnv_.unset();
    EXPECT_FALSE(patchSteamVRBindings(log()));
    EXPECT_THAT(takeReports(), ElementsAre(kNoLocalAppData));
    // Unpatch treats an unusable LOCALAPPDATA as nothing to do and succeeds, while patch fails.
    EXPECT_TRUE(unpatchSteamVRBindings(log()));
    EXPECT_THAT(
        takeReports(),
        ElementsAre(kNoLocalAppData,
                    unpatchReport("could not resolve SteamVR config dir -- nothing to do\n")));
    // Neither entry point wrote anything into the fixture's config folder.
    EXPECT_TRUE(fs::is_empty(configDir_));
}

TEST_F(PatcherTest, EntryPointsWithoutConfigFolderInFirstRuntime) {
    const fs::path bare = tmp_ / "BareRuntime";
    fs::create_directories(bare);
    // The first runtime exists but has no config folder; the second, which has one, is never
    // considered.
    writeVrpath(json{{"runtime", json::array({bare.string(), runtime_.string()})}}.dump());
    const std::string missing = (bare / "resources" / "config").string();

    EXPECT_FALSE(patchSteamVRBindings(log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(patchReport("SteamVR config dir missing at " + missing + "\n")));
    EXPECT_TRUE(unpatchSteamVRBindings(log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(unpatchReport("SteamVR config dir missing at " + missing + "\n")));
    EXPECT_TRUE(fs::is_empty(configDir_));
}

TEST_F(PatcherTest, FailedMergeStillWritesHeadsetFiles) {
    // With no generic file the merge fails and the call returns false, yet both headset files are
    // written.
    EXPECT_FALSE(patchSteamVRBindings(log()));
    EXPECT_THAT(takeReports(), ElementsAre(patchReport("generic_hmd bindings missing at " +
                                                       generic().string() + "\n"),
                                           wroteHmdBindings(), wroteHmdProfile()));
}

TEST_F(PatcherTest, ForeignHeadsetBindingsFailThePatchButNotTheOtherSteps) {
    writeFile(generic(), kOriginalGeneric);
    writeFile(hmdBindings(), R"({"bindings": {}})");
    // A foreign headset bindings file makes the whole patch return false even though the merge and
    // the profile succeed.
    EXPECT_FALSE(patchSteamVRBindings(log()));
    EXPECT_THAT(takeReports(),
                ElementsAre(patchReport("backed up original to " + backup().string() + "\n"),
                            patchReport("patched " + generic().string() + "\n"),
                            patchReport(hmdBindings().string() +
                                        " exists and is not ours -- leaving alone\n"),
                            wroteHmdProfile()));
}

TEST_F(PatcherTest, UnpatchWithoutGenericFileKeepsHeadsetFiles) {
    // Leaves the headset files in place but no generic file.
    ASSERT_FALSE(patchSteamVRBindings(log()));
    takeReports();
    // Unpatch stops at the missing generic file, so the headset files from the patch remain.
    EXPECT_TRUE(unpatchSteamVRBindings(log()));
    EXPECT_THAT(takeReports(), ElementsAre(unpatchReport("target missing at " + generic().string() +
                                                         " (nothing to do)\n")));
    EXPECT_TRUE(fs::exists(hmdBindings()));
    EXPECT_TRUE(fs::exists(hmdProfile()));
}

}  // namespace
}  // namespace korvel::driver
