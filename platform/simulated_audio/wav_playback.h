// Playback of a WAV file into a simulated endpoint, in real time, on a thread of its own.
#pragma once

#include <memory>
#include <string>

#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "platform/simulated_audio/wav_file.h"

namespace korvel::platform::simulation {

// Feeds one packet of 10 ms every 10 ms into the endpoint; the file's format is the endpoint's.
std::unique_ptr<SimulatedPlayback> startWavPlayback(std::wstring endpointId, WavData wav);

}  // namespace korvel::platform::simulation
