/*
 * Finds SteamVR's config folder through openvrpaths.vrpath under LOCALAPPDATA. It merges dashboard
 * and laser-mouse bindings for the headset's system button into the generic HMD bindings file and
 * writes a separate HMD bindings file and input profile beside it. Unpatching restores the generic
 * file from a backup taken once before the first merge, or else strips what was merged, and then
 * deletes the HMD files. Every document written carries the boolean current marker. A file with
 * neither marker belongs to someone else and is left alone. Each write goes to a temporary file
 * beside its target that is then moved over it, and every outcome is reported through patchLog as
 * text and returned as a bool.
 */
#include "driver/bindings_patcher/steamvr_bindings_patcher.h"

#include <array>
#include <cstdarg>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/path_text.h"
#include "driver/util/printf_text.h"
#include "driver/util/replacement_file.h"
#include "platform/win_base.h"
#include "platform/win_fileapi.h"
#include "platform/win_processenv.h"

namespace korvel::driver {

namespace fs = std::filesystem;
using common::pathText;
using nlohmann::json;

namespace {

constexpr const char* kPatchPrefix = "Korvel[patch]";
constexpr const char* kUnpatchPrefix = "Korvel[unpatch]";
constexpr const char* kGenericBindingsName = "vrcompositor_bindings_generic_hmd.json";
constexpr const char* kBackupSuffix = ".korvel_backup";
constexpr const char* kTempSuffix = ".korvel_tmp";
constexpr const char* kHmdControllerType = "lighthouse_hmd";
constexpr const char* kCompositorAppKey = "openvr.component.vrcompositor";
constexpr const char* kSystemButton = "/user/head/input/system";
// Counted in wide characters, terminator included.
constexpr DWORD kLocalAppDataCapacity = 260;

// Appends to the file name rather than adding a path component: x.json becomes
// x.json.korvel_backup.
fs::path withSuffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

// A failing existence test counts as a missing file.
bool fileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// One JSON value from the start of the file; text after it is ignored. A file that cannot be
// opened reads as empty input, so it throws a parse error like any other unreadable file.
json readJson(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    json doc;
    in >> doc;
    return doc;
}

// The document at `path`, or nothing after a failure reported under `prefix`.
std::optional<json> readReported(const fs::path& path, const char* prefix, const PatchLogFn& log) {
    try {
        return readJson(path);
    } catch (const std::exception& e) {
        patchLog(log, "%s: failed to parse %s: %s\n", prefix, pathText(path).c_str(), e.what());
        return std::nullopt;
    }
}

// Only the boolean true marks a document: not "true", not 1.
bool hasMarker(const json& doc, const char* marker) {
    const auto value = doc.find(marker);  // end() for anything but an object
    return value != doc.end() && value->is_boolean() && value->get<bool>();
}

// Legacy means only the older marker is present. When both markers are present, Current is chosen.
enum class Ownership { NotOurs, Legacy, Current };

// A file that cannot be read or parsed is not the patcher's own, so it is never overwritten.
Ownership ownershipOf(const fs::path& path) {
    try {
        const json doc = readJson(path);
        if (hasCurrentMarker(doc)) {
            return Ownership::Current;
        }
        return hasLegacyMarker(doc) ? Ownership::Legacy : Ownership::NotOurs;
    } catch (...) {
        return Ownership::NotOurs;
    }
}

// Puts the temporary file in place of its target in one step, so a reader of the target never
// sees a partial file.
std::error_code moveIntoPlace(ReplacementFile& tmp, bool replace) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails if the target already exists.
    const DWORD flags = MOVEFILE_COPY_ALLOWED | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    const DWORD error = tmp.moveOntoTarget(flags);
    return error == ERROR_SUCCESS ? std::error_code() : platform::lastErrorCode(error);
}

// Copies through a temporary file beside `to`: an interrupted or failed copy leaves `to` as it
// was, never truncated, and a half-written backup can never pass for the original.
std::error_code copyIntoPlace(const fs::path& from, const fs::path& to, bool replace) {
    ReplacementFile tmp(to, kTempSuffix);
    std::error_code ec;
    // overwrite_existing lets a temporary left over from an interrupted run be reused.
    fs::copy_file(from, tmp.path(), fs::copy_options::overwrite_existing, ec);
    return ec ? ec : moveIntoPlace(tmp, replace);
}

json outputTo(const char* action) {
    return json::object({{"output", action}});
}

json systemButtonSource(json inputs, const char* mode) {
    return json::object({{"inputs", std::move(inputs)}, {"mode", mode}, {"path", kSystemButton}});
}

std::string bindingsFileName(const std::string& controllerType) {
    return "vrcompositor_bindings_" + controllerType + ".json";
}

// Only made before the first merge and never refreshed, so it keeps SteamVR's own file.
void backUpOnce(const fs::path& target, const PatchLogFn& log) {
    const fs::path backup = withSuffix(target, kBackupSuffix);
    if (fileExists(backup)) {
        return;
    }
    // replace is false, so a backup that appears between the check and the move is not
    // overwritten.
    if (const std::error_code ec = copyIntoPlace(target, backup, false)) {
        patchLog(log, "Korvel[patch]: backup write failed: %s\n", ec.message().c_str());
        return;
    }
    patchLog(log, "Korvel[patch]: backed up original to %s\n", pathText(backup).c_str());
}

bool restoreFromBackup(const fs::path& configDir, const fs::path& target, const fs::path& backup,
                       const PatchLogFn& log) {
    if (const std::error_code ec = copyIntoPlace(backup, target, true)) {
        patchLog(log, "Korvel[unpatch]: restore from %s failed: %s\n", pathText(backup).c_str(),
                 ec.message().c_str());
        return false;
    }
    patchLog(log, "Korvel[unpatch]: restored %s from %s\n", pathText(target).c_str(),
             pathText(backup).c_str());
    // Only after a successful restore are the HMD files removed as well.
    removeHmdBindingFiles(configDir, kHmdControllerType, log);
    return true;
}

// Erases exactly what the merge added; `doc` carries a marker, so it is an object.
void stripDashboardBindings(json& doc) {
    if (const auto bindings = doc.find("bindings");
        bindings != doc.end() && bindings->is_object()) {
        // Each action-set key the merge uses is erased whole, including anything another tool
        // placed under the same key; other sets stay.
        const json sets = dashboardActionSets();
        for (const auto& [key, value] : sets.items()) {
            bindings->erase(key);
        }
    }
    // Both markers go, so afterwards ownershipOf and unpatch treat the file as not the patcher's.
    doc.erase(kCurrentMarker);
    doc.erase(kLegacyMarker);
}

struct HmdFile {
    fs::path path;
    // Builds the file's full contents for a controller type.
    json (*build)(const std::string& controllerType);
    const char* contents;  // what the "wrote" report says the file holds
};

// The names are narrow text, made into paths through the process's code page.
std::array<HmdFile, 2> hmdFiles(const fs::path& configDir, const std::string& controllerType) {
    // For lighthouse_hmd the two files are vrcompositor_bindings_lighthouse_hmd.json and
    // lighthouse_hmd_profile.json.
    return {{
        {configDir / bindingsFileName(controllerType), buildHmdBindings, "dashboard+lasermouse"},
        {configDir / (controllerType + "_profile.json"), buildHmdInputProfile, "input profile"},
    }};
}

// True when the file carries the current marker afterwards.
bool writeHmdFile(const HmdFile& file, const std::string& controllerType, const PatchLogFn& log) {
    const std::string shown = pathText(file.path);
    if (!fileExists(file.path)) {
        if (!writeJsonAtomically(file.path, file.build(controllerType), log)) {
            return false;
        }
        patchLog(log, "Korvel[patch]: wrote %s (%s for %s)\n", shown.c_str(), file.contents,
                 controllerType.c_str());
        return true;
    }
    const Ownership owner = ownershipOf(file.path);
    // A current file is left as it is, even if its contents differ from what build would produce
    // now.
    if (owner == Ownership::Current) {
        patchLog(log, "Korvel[patch]: %s already current\n", shown.c_str());
        return true;
    }
    if (owner == Ownership::NotOurs) {
        patchLog(log, "Korvel[patch]: %s exists and is not ours -- leaving alone\n", shown.c_str());
        return false;
    }
    // A legacy file is the patcher's own earlier output: it is rewritten whole.
    if (!writeJsonAtomically(file.path, file.build(controllerType), log)) {
        return false;
    }
    patchLog(log, "Korvel[patch]: upgraded %s to current marker\n", shown.c_str());
    return true;
}

}  // namespace

// The three action sets, all driven by the headset's system button. A click in laser-mouse gives
// LeftClick and also uses the raw head pose as the pointer. A click in the secondary set switches
// the laser hand. In the system set a single press toggles the dashboard and a double press
// toggles room view.
json dashboardActionSets() {
    json sets = json::object();
    sets[kLasermouseActionSet] = json::object({
        {"poses", json::array({json::object({{"output", "/actions/lasermouse/in/Pointer"},
                                             {"path", "/user/head/pose/raw"}})})},
        {"sources",
         json::array({systemButtonSource(
             json::object({{"click", outputTo("/actions/lasermouse/in/LeftClick")}}), "button")})},
    });
    sets[kLasermouseSecondaryActionSet] = json::object({
        {"poses", json::array()},
        {"sources",
         json::array({systemButtonSource(
             json::object(
                 {{"click", outputTo("/actions/lasermouse_secondary/in/SwitchLaserHand")}}),
             "button")})},
    });
    sets[kSystemActionSet] = json::object({
        {"sources", json::array({systemButtonSource(
                        json::object({{"double", outputTo("/actions/system/in/ToggleRoomView")},
                                      {"single", outputTo("/actions/system/in/ToggleDashboard")}}),
                        "complex_button")})},
    });
    return sets;
}

void patchLog(const PatchLogFn& log, const char* format, ...) {
    if (!log) {
        return;
    }
    // The variadic arguments are formatted only when a log exists, and the callback receives the
    // finished text.
    va_list args;
    va_start(args, format);
    const PrintfText buffer = formatPrintfText(format, args);
    va_end(args);
    log(buffer.data());
}

fs::path resolveSteamVRConfigDir(const PatchLogFn& log) {
    wchar_t localAppData[kLocalAppDataCapacity];
    const DWORD length =
        GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, kLocalAppDataCapacity);
    // The call returns 0 when the variable is unset. When the buffer is too small it returns the
    // size needed, terminator included, which is at least the capacity. On success it returns the
    // length without the terminator.
    if (length == 0 || length >= kLocalAppDataCapacity) {
        patchLog(log,
                 "Korvel[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n");
        return {};
    }
    const fs::path pathsFile =
        fs::path(std::wstring(localAppData, length)) / "openvr" / "openvrpaths.vrpath";
    if (!fileExists(pathsFile)) {
        patchLog(log, "Korvel[patch]: openvrpaths.vrpath not found at %s\n",
                 pathText(pathsFile).c_str());
        return {};
    }
    try {
        const json paths = readJson(pathsFile);
        // Only the first runtime folder counts, even when it is missing and a later one is not.
        const auto runtime = paths.find("runtime");  // end() for anything but an object
        if (runtime != paths.end() && runtime->is_array() && !runtime->empty()) {
            // get throws if the entry is not a string; the catch below reports that. The bytes are
            // taken as UTF-8 and go through u8string, so they do not pass through the code page.
            const auto folder = runtime->front().get<std::string>();
            return fs::path(std::u8string(folder.begin(), folder.end())) / "resources" / "config";
        }
    } catch (const std::exception& e) {
        patchLog(log, "Korvel[patch]: failed to parse openvrpaths.vrpath: %s\n", e.what());
        return {};
    }
    // Reached when the document is not an object or has no non-empty runtime array.
    patchLog(log, "Korvel[patch]: openvrpaths.vrpath has no runtime entries\n");
    return {};
}

bool hasCurrentMarker(const json& doc) {
    return hasMarker(doc, kCurrentMarker);
}

bool hasLegacyMarker(const json& doc) {
    return hasMarker(doc, kLegacyMarker);
}

bool writeJsonAtomically(const fs::path& target, const json& doc, const PatchLogFn& log) {
    // The temporary sits beside the target, so the final move stays within one folder.
    ReplacementFile tmp(target, kTempSuffix);
    try {
        // The target itself is never opened for writing; a stale temporary is truncated.
        std::ofstream out(tmp.path(), std::ios::binary | std::ios::trunc);
        // Makes any failed write, including the flush inside close, throw. A partial temporary is
        // then never moved over the target.
        out.exceptions(std::ios::failbit | std::ios::badbit);
        // Four-space indentation.
        out << doc.dump(4);
        out.close();
    } catch (const std::exception& e) {
        patchLog(log, "Korvel[patch]: tmp write failed for %s: %s\n", pathText(target).c_str(),
                 e.what());
        return false;
    }
    if (const std::error_code ec = moveIntoPlace(tmp, true)) {
        patchLog(log, "Korvel[patch]: rename to %s failed: %s\n", pathText(target).c_str(),
                 ec.message().c_str());
        return false;
    }
    return true;
}

bool patchGenericHmdBindings(const fs::path& configDir, const PatchLogFn& log) {
    const fs::path target = configDir / kGenericBindingsName;
    if (!fileExists(target)) {
        patchLog(log, "Korvel[patch]: generic_hmd bindings missing at %s\n",
                 pathText(target).c_str());
        return false;
    }
    std::optional<json> doc = readReported(target, kPatchPrefix, log);
    if (!doc) {
        return false;
    }
    // Already patched returns true without touching the backup.
    if (hasCurrentMarker(*doc)) {
        patchLog(log, "Korvel[patch]: generic_hmd bindings already patched\n");
        return true;
    }
    // An array, string, number or boolean has no place for bindings; SteamVR's file is kept.
    if (!doc->is_object() && !doc->is_null()) {
        patchLog(log, "Korvel[patch]: %s is not a JSON object -- leaving alone\n",
                 pathText(target).c_str());
        return false;
    }
    // The backup holds the file before the merge. A failed backup is only logged and does not stop
    // the patch.
    backUpOnce(target, log);
    mergeDashboardBindings(*doc);
    if (!writeJsonAtomically(target, *doc, log)) {
        return false;
    }
    patchLog(log, "Korvel[patch]: patched %s\n", pathText(target).c_str());
    return true;
}

void mergeDashboardBindings(json& doc) {
    json& bindings = doc["bindings"];  // turns a null document into an object
    // A bindings value that is not an object is replaced entirely.
    if (!bindings.is_object()) {
        bindings = json::object();
    }
    // Top-level keys of the same name are overwritten whole, so an existing system action set is
    // replaced; other action sets remain.
    bindings.update(dashboardActionSets());
    // After a merge the file carries the current marker only.
    doc.erase(kLegacyMarker);
    doc[kCurrentMarker] = true;
}

bool unpatchGenericHmdBindings(const fs::path& configDir, const PatchLogFn& log) {
    const fs::path target = configDir / kGenericBindingsName;
    if (!fileExists(target)) {
        patchLog(log, "Korvel[unpatch]: target missing at %s (nothing to do)\n",
                 pathText(target).c_str());
        return true;
    }
    const fs::path backup = withSuffix(target, kBackupSuffix);
    // When a backup exists it wins: it is restored whether or not the target still carries a
    // marker.
    if (fileExists(backup)) {
        return restoreFromBackup(configDir, target, backup, log);
    }
    std::optional<json> doc = readReported(target, kUnpatchPrefix, log);
    if (!doc) {
        return false;
    }
    // Counted as success, but the HMD files are not removed on this path.
    if (!hasCurrentMarker(*doc) && !hasLegacyMarker(*doc)) {
        patchLog(log, "Korvel[unpatch]: %s has no Korvel marker -- leaving alone\n",
                 pathText(target).c_str());
        return true;
    }
    stripDashboardBindings(*doc);
    if (!writeJsonAtomically(target, *doc, log)) {
        return false;
    }
    patchLog(log, "Korvel[unpatch]: erased Korvel markers + bindings in %s\n",
             pathText(target).c_str());
    // The HMD files are removed only after a restore or a successful strip; a missing generic file
    // returns earlier without removing them.
    removeHmdBindingFiles(configDir, kHmdControllerType, log);
    return true;
}

bool writeHmdBindingFiles(const fs::path& configDir, const std::string& controllerType,
                          const PatchLogFn& log) {
    bool ok = true;
    for (const HmdFile& file : hmdFiles(configDir, controllerType)) {
        // The call comes before && so every file is attempted even after one fails; with the
        // operands swapped, a failure would skip the rest.
        ok = writeHmdFile(file, controllerType, log) && ok;
    }
    return ok;
}

// A compositor bindings document for the controller type, holding the same action sets as the
// merge and the current marker.
json buildHmdBindings(const std::string& controllerType) {
    return json::object({
        {"action_manifest_version", 0},
        {"alias_info", json::object()},
        {"app_key", kCompositorAppKey},
        {"bindings", dashboardActionSets()},
        {"category", "steamvr_input"},
        {"controller_type", controllerType},
        {"description", ""},
        {kCurrentMarker, true},
        {"name", "Korvel HMD dashboard bindings (" + controllerType + ")"},
        {"options", json::object()},
        {"simulated_actions", json::array()},
    });
}

// Points the compositor's default binding at the file written from buildHmdBindings and declares a
// system button and a raw pose as inputs.
json buildHmdInputProfile(const std::string& controllerType) {
    return json::object({
        {"controller_type", controllerType},
        {"default_bindings",
         json::array({json::object({{"app_key", kCompositorAppKey},
                                    {"binding_url", bindingsFileName(controllerType)}})})},
        {"input_bindingui_mode", "hmd"},
        {"input_source",
         json::object({{"/input/system", json::object({{"order", 1}, {"type", "button"}})},
                       {"/pose/raw", json::object({{"type", "pose"}})}})},
        {"jsonid", "input_profile"},
        {kCurrentMarker, true},
    });
}

void removeHmdBindingFiles(const fs::path& configDir, const std::string& controllerType,
                           const PatchLogFn& log) {
    for (const HmdFile& file : hmdFiles(configDir, controllerType)) {
        if (!fileExists(file.path)) {
            continue;
        }
        const std::string shown = pathText(file.path);
        // Legacy and current files are both deleted; unreadable files count as NotOurs and stay.
        if (ownershipOf(file.path) == Ownership::NotOurs) {
            patchLog(log, "Korvel[unpatch]: %s is not ours -- leaving alone\n", shown.c_str());
            continue;
        }
        std::error_code ec;
        // The error_code overload reports failure without throwing, so the loop goes on to the
        // next file.
        fs::remove(file.path, ec);
        if (ec) {
            patchLog(log, "Korvel[unpatch]: failed to remove %s: %s\n", shown.c_str(),
                     ec.message().c_str());
        } else {
            patchLog(log, "Korvel[unpatch]: removed %s\n", shown.c_str());
        }
    }
}

bool patchSteamVRBindings(const PatchLogFn& log) {
    const fs::path configDir = resolveSteamVRConfigDir(log);
    // An empty path means resolution failed and has already been logged.
    if (configDir.empty()) {
        return false;
    }
    if (!fileExists(configDir)) {
        patchLog(log, "Korvel[patch]: SteamVR config dir missing at %s\n",
                 pathText(configDir).c_str());
        return false;
    }
    // Both steps always run, and the result is true only when both succeed.
    const bool merged = patchGenericHmdBindings(configDir, log);
    const bool wroteHmdFiles = writeHmdBindingFiles(configDir, kHmdControllerType, log);
    return merged && wroteHmdFiles;
}

bool unpatchSteamVRBindings(const PatchLogFn& log) {
    const fs::path configDir = resolveSteamVRConfigDir(log);
    // Unlike patching, a folder that cannot be resolved counts as nothing to undo and returns
    // true.
    if (configDir.empty()) {
        patchLog(log, "Korvel[unpatch]: could not resolve SteamVR config dir -- nothing to do\n");
        return true;
    }
    if (!fileExists(configDir)) {
        patchLog(log, "Korvel[unpatch]: SteamVR config dir missing at %s\n",
                 pathText(configDir).c_str());
        return true;
    }
    return unpatchGenericHmdBindings(configDir, log);
}

}  // namespace korvel::driver
