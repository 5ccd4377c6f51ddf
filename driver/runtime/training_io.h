// Where the trained profile is stored, and how it is replaced: the detector writes a temporary
// file beside the target, which then takes the target's place, so that a reader never sees a
// half-written profile and an earlier profile survives a failed save.
#pragma once

#include <filesystem>

#include "detection/noise_detector.h"

namespace korvel::driver {

// The data folder, the one config.json lives in; nothing is created here.
std::filesystem::path trainingDataDirectory();
// trainingDataDirectory() joined with "training_data.bin", whatever the configuration names.
std::filesystem::path defaultTrainingFilePath();

// Stores the detector's profile at path; true when the new file is in place.
bool saveTrainingFile(const std::filesystem::path& path, detection::INoiseDetector& detector);

// Creates the folder, has the detector write "<name>.tmp" beside path and puts it in path's
// place; true when the new file is in place. The temporary file is removed on every failure.
// Saves are serialised: two finalize requests at once would otherwise share the temporary file,
// and one could truncate it just as the other puts it in place.
bool writeTrainingFileAtomically(const std::filesystem::path& path,
                                 detection::INoiseDetector& detector);

}  // namespace korvel::driver
