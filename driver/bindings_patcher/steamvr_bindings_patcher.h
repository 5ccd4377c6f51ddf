// Edits SteamVR's input-binding files so that the headset's system click toggles the dashboard
// (single press), toggles the room view (double press) and clicks the dashboard's laser pointer,
// and restores them again.
//
// The patcher keeps no state of its own: version markers inside the files it writes and the
// backup of the generic headset bindings are its only memory between runs. Outcomes are reported
// as texts through the caller's callback; nothing is thrown to the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/printf_format.h"

namespace korvel::driver {

// Receives one NUL-terminated report text per call. May be empty: then nothing is reported.
using PatchLogFn = std::function<void(const char*)>;

// Top-level keys that mark a document the patcher wrote, when their value is true. Files of the
// earlier format carry the legacy marker; they are still the patcher's own.
inline constexpr const char* kCurrentMarker = "korvel_patched_v2";
inline constexpr const char* kLegacyMarker = "korvel_patched_v1";

// The action sets bound to the headset's system button, as keys of a `bindings` object.
inline constexpr const char* kLasermouseActionSet = "/actions/lasermouse";
inline constexpr const char* kLasermouseSecondaryActionSet = "/actions/lasermouse_secondary";
inline constexpr const char* kSystemActionSet = "/actions/system";

// An object holding exactly the three action sets above with their bindings.
nlohmann::json dashboardActionSets();

// SteamVR's configuration folder: "resources/config" under the first runtime folder that
// %LOCALAPPDATA%/openvr/openvrpaths.vrpath lists. Empty after a reported failure.
std::filesystem::path resolveSteamVRConfigDir(const PatchLogFn& log);

bool hasCurrentMarker(const nlohmann::json& doc);
bool hasLegacyMarker(const nlohmann::json& doc);

// Writes the document (indent 4) to a temporary file beside the target and renames it onto the
// target, so that the target is either unchanged or replaced whole. True when the target now
// holds the document; failures are reported.
bool writeJsonAtomically(const std::filesystem::path& target, const nlohmann::json& doc,
                         const PatchLogFn& log);

// printf-style report through `log`, cut to 1023 bytes.
void patchLog(const PatchLogFn& log, const char* format, ...) KORVEL_PRINTF_FORMAT(2, 3);

// Merges the dashboard action sets into vrcompositor_bindings_generic_hmd.json after backing
// it up once. True when the file now carries the current marker.
bool patchGenericHmdBindings(const std::filesystem::path& configDir, const PatchLogFn& log);

// Sets the dashboard action sets in `bindings` and replaces the legacy marker by the current
// one. `doc` must be an object or null.
void mergeDashboardBindings(nlohmann::json& doc);

// Restores the generic file from its backup, or else erases what the merge added; then removes
// the per-headset files. True when restored or stripped, or when there is nothing to undo.
bool unpatchGenericHmdBindings(const std::filesystem::path& configDir, const PatchLogFn& log);

// Writes the per-headset bindings and input-profile files, upgrading legacy ones and leaving
// current ones and files the patcher did not write alone. True when both carry the current
// marker.
bool writeHmdBindingFiles(const std::filesystem::path& configDir, const std::string& controllerType,
                          const PatchLogFn& log);

nlohmann::json buildHmdBindings(const std::string& controllerType);
nlohmann::json buildHmdInputProfile(const std::string& controllerType);

// Deletes the per-headset files that carry a marker; others are reported and left.
void removeHmdBindingFiles(const std::filesystem::path& configDir,
                           const std::string& controllerType, const PatchLogFn& log);

// Patches the generic file and writes the per-headset files for "lighthouse_hmd". True when
// every step succeeded; a failed step does not stop the next.
bool patchSteamVRBindings(const PatchLogFn& log);

// Undoes patchSteamVRBindings. True also when SteamVR's folder cannot be found.
bool unpatchSteamVRBindings(const PatchLogFn& log);

}  // namespace korvel::driver
