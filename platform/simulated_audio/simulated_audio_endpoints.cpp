/*
 * Implements the control surface over the process's one endpoint set, reached through
 * endpointSet(). Each change is made under the set's mutex, and any notification it causes is
 * posted to the set's hub only after that mutex is released. The hub's thread then delivers the
 * notifications in the order they were posted. Queries take the same mutex and read either the set
 * or an endpoint's live streams, so feeding, draining and invalidating act on whatever streams are
 * alive when the call runs. An initialiser in the anonymous namespace registers the enumerator
 * class and a call observer before main.
 */
#include "platform/simulated_audio/simulated_audio_endpoints.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/posix/simulation_hooks.h"
#include "platform/simulated_audio/com_object.h"
#include "platform/simulated_audio/device_enumerator.h"
#include "platform/simulated_audio/endpoint_set.h"
#include "platform/simulated_audio/wav_file.h"
#include "platform/simulated_audio/wav_playback.h"

namespace korvel::platform {
namespace {

using simulation::Endpoint;
using simulation::endpointSet;
using simulation::EndpointSet;
using simulation::liveObjectCount;
using simulation::Packet;
using simulation::startWavPlayback;
using simulation::Stream;

// Maps a call reported by the platform layer to its counted entry and returns the status that
// simulation::enterCall gives for it. Only CoUninitialize has an entry of its own; every other
// observed call is counted as CreateEventA. An empty endpoint id is passed because neither call
// concerns an endpoint.
HRESULT observe(ObservedCall call) {
    const SimulatedCall counted = call == ObservedCall::CoUninitialize
                                      ? SimulatedCall::CoUninitialize
                                      : SimulatedCall::CreateEventA;
    return simulation::enterCall(counted, {});
}

// Linking the simulation makes it the process's Core Audio service before main runs: this unit
// holds the control surface, so every program that drives the simulation links it.
const bool kInstalled = [] {
    registerComClass(CLSID_MMDeviceEnumerator, simulation::createDeviceEnumerator);
    setCallObserver(observe);
    return true;
}();

}  // namespace

void SimulatedAudioEndpoints::reset() {
    EndpointSet& state = endpointSet();
    // The wait happens before the set mutex is taken, so a delivery already under way can run to
    // completion even if its callback needs that mutex.
    state.hub.waitIdle();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& endpoint : state.endpoints) {
        // Once present is false, objects that still hold the endpoint stop treating it as usable,
        // and invalidating its streams wakes their readers. No removal notification is posted for
        // endpoints cleared this way.
        endpoint->present = false;
        endpoint->invalidateStreams();
    }
    state.endpoints.clear();
    state.defaultId.clear();
    state.failures.clear();
    // Clearing calls starts every callCount from zero again. Registrations stay with the hub.
    state.calls.clear();
}

bool SimulatedAudioEndpoints::addEndpoint(const SimulatedEndpoint& endpoint) {
    const MixFormat& format = endpoint.mixFormat;
    // The size test comes first, so cbSize is only read from a buffer that holds a whole header.
    // The total must then be exactly the header plus cbSize: 18 + 0 bytes for a plain format, or
    // 18 + 22 = 40 bytes for an extensible one.
    if (endpoint.id.empty() || format.size() < sizeof(WAVEFORMATEX) ||
        format.size() != sizeof(WAVEFORMATEX) + mixFormatHeader(format).cbSize) {
        return false;
    }
    EndpointSet& state = endpointSet();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Ids are unique within the set; a duplicate is refused and nothing is posted.
        if (state.find(endpoint.id)) {
            return false;
        }
        // Appending keeps the order of addition, which is the order that enumeration reports.
        state.endpoints.push_back(std::make_shared<Endpoint>(endpoint));
    }
    // The id is captured by value because the lambda runs later, on the hub's thread, after this
    // call has returned.
    state.hub.post(
        [id = endpoint.id](IMMNotificationClient* client) { client->OnDeviceAdded(id.c_str()); });
    return true;
}

bool SimulatedAudioEndpoints::removeEndpoint(const std::wstring& id) {
    EndpointSet& state = endpointSet();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto endpoint = state.find(id);
        if (!endpoint) {
            return false;
        }
        // The endpoint leaves the set but lives on while any device or client holds it. Marking it
        // absent makes those holders fail instead of using a removed endpoint.
        std::erase(state.endpoints, endpoint);
        endpoint->present = false;
        endpoint->invalidateStreams();
        // Clearing the default here posts no default-change notification; clients hear only of the
        // removal.
        if (state.defaultId == id) {
            state.defaultId.clear();
        }
    }
    // Posted after the set mutex is released, like every notification in this file.
    notifyDeviceRemoved(id);
    return true;
}

bool SimulatedAudioEndpoints::setEndpointState(const std::wstring& id, DWORD newState) {
    EndpointSet& state = endpointSet();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto endpoint = state.find(id);
        if (!endpoint) {
            return false;
        }
        // The new state is stored, and a notification posted, even when it equals the old one.
        endpoint->spec.state = newState;
        // Only a state other than active invalidates the streams; setting active leaves existing
        // streams as they are.
        if (newState != DEVICE_STATE_ACTIVE) {
            endpoint->invalidateStreams();
        }
    }
    notifyStateChanged(id, newState);
    return true;
}

void SimulatedAudioEndpoints::setDefaultEndpoint(const std::wstring& id) {
    EndpointSet& state = endpointSet();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The id is not checked against the set, so the default may name an unknown endpoint. An
        // empty id reaches clients as a null id.
        state.defaultId = id;
    }
    state.hub.post([id](IMMNotificationClient* client) {
        client->OnDefaultDeviceChanged(eCapture, eConsole, id.empty() ? nullptr : id.c_str());
    });
}

void SimulatedAudioEndpoints::failCall(SimulatedCall call, HRESULT status,
                                       const std::wstring& endpointId, unsigned times) {
    EndpointSet& state = endpointSet();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A later failCall for the same call replaces the earlier one, so at most one failure is
    // pending per call.
    state.failures.insert_or_assign(call, EndpointSet::Failure{status, endpointId, times});
}

void SimulatedAudioEndpoints::clearFailures() {
    EndpointSet& state = endpointSet();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failures.clear();
}

std::size_t SimulatedAudioEndpoints::callCount(SimulatedCall call) const {
    EndpointSet& state = endpointSet();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto it = state.calls.find(call);
    // A call that was never made has no entry and counts as zero.
    return it == state.calls.end() ? 0 : it->second;
}

bool SimulatedAudioEndpoints::waitForCallCount(SimulatedCall call, std::size_t count,
                                               std::chrono::milliseconds timeout) {
    EndpointSet& state = endpointSet();
    std::unique_lock<std::mutex> lock(state.mutex);
    // The predicate reads the count under the set mutex and is rechecked on each wake of callMade.
    // operator[] adds a zero entry for a call never made.
    return state.callMade.wait_for(lock, timeout, [&] { return state.calls[call] >= count; });
}

bool SimulatedAudioEndpoints::feedPacket(const std::wstring& id, std::span<const BYTE> frames,
                                         DWORD flags) {
    EndpointSet& state = endpointSet();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto endpoint = state.find(id);
    if (!endpoint) {
        return false;
    }
    const WORD blockAlign = mixFormatHeader(endpoint->spec.mixFormat).nBlockAlign;
    // The zero check prevents the division below. Example: for stereo 32-bit float the block is 8
    // bytes, so 3840 bytes make a packet of 480 frames, while 3841 bytes are refused.
    if (blockAlign == 0 || frames.empty() || frames.size() % blockAlign != 0) {
        return false;
    }
    // One copy of the frames is built here and then offered to each stream.
    const Packet packet{std::vector<BYTE>(frames.begin(), frames.end()),
                        static_cast<UINT32>(frames.size() / blockAlign), flags};
    bool taken = false;
    // Feeding goes on past a stream that refuses, so every live stream gets its own offer and a
    // full stream loses only this packet.
    for (const auto& stream : endpoint->liveStreams()) {
        const Stream::Offer offered = stream->offer(packet);
        taken = offered == Stream::Offer::Taken || taken;
        // Only a NoRoom answer is counted; any other refusal leaves the count unchanged.
        endpoint->packetsWithoutRoom += offered == Stream::Offer::NoRoom ? 1 : 0;
    }
    return taken;
}

std::size_t SimulatedAudioEndpoints::packetsWithoutRoom(const std::wstring& id) const {
    EndpointSet& state = endpointSet();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto endpoint = state.find(id);
    return endpoint ? endpoint->packetsWithoutRoom : 0;
}

bool SimulatedAudioEndpoints::invalidateStreams(const std::wstring& id) {
    EndpointSet& state = endpointSet();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto endpoint = state.find(id);
    // Returns false both for an unknown id and for an endpoint with no live stream.
    return endpoint && endpoint->invalidateStreams();
}

std::size_t SimulatedAudioEndpoints::startedStreams(const std::wstring& id) const {
    EndpointSet& state = endpointSet();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto endpoint = state.find(id);
    if (!endpoint) {
        return 0;
    }
    const auto live = endpoint->liveStreams();
    return static_cast<std::size_t>(std::count_if(
        live.begin(), live.end(), [](const auto& stream) { return stream->running(); }));
}

bool SimulatedAudioEndpoints::waitForDrain(const std::wstring& id,
                                           std::chrono::milliseconds timeout) {
    // One deadline is shared by all the streams, so the whole call waits at most timeout, not
    // timeout per stream.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::shared_ptr<Stream>> streams;
    {
        EndpointSet& state = endpointSet();
        std::lock_guard<std::mutex> lock(state.mutex);
        // An unknown id leaves the list empty, and all_of over an empty list is true, so the wait
        // succeeds at once.
        if (const auto endpoint = state.find(id)) {
            streams = endpoint->liveStreams();
        }
    }
    return std::all_of(streams.begin(), streams.end(),
                       [&](const auto& stream) { return stream->waitForDrain(deadline); });
}

void SimulatedAudioEndpoints::notifyDeviceRemoved(const std::wstring& id) {
    // Only posts a notification; the set is unchanged, so clients can be told of the removal of an
    // endpoint that is still present.
    endpointSet().hub.post(
        [id](IMMNotificationClient* client) { client->OnDeviceRemoved(id.c_str()); });
}

void SimulatedAudioEndpoints::notifyStateChanged(const std::wstring& id, DWORD newState) {
    endpointSet().hub.post([id, newState](IMMNotificationClient* client) {
        client->OnDeviceStateChanged(id.c_str(), newState);
    });
}

void SimulatedAudioEndpoints::waitForNotifications() {
    endpointSet().hub.waitIdle();
}

std::size_t SimulatedAudioEndpoints::registeredClients() const {
    return endpointSet().hub.size();
}

std::unique_ptr<SimulatedPlayback> SimulatedAudioEndpoints::playWavFile(
    const std::wstring& id, const std::filesystem::path& path, std::string& error) {
    // The file is read and parsed before the set mutex is taken, so no file input runs under it.
    auto wav = readWavFile(path, error);
    if (!wav) {
        return nullptr;
    }
    {
        EndpointSet& state = endpointSet();
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto endpoint = state.find(id);
        if (!endpoint) {
            error = "no endpoint has this id";
            return nullptr;
        }
        // The endpoint may be in any state; only its existence and its mix format are checked.
        if (endpoint->spec.mixFormat != wav->format) {
            error = "the file's format is not the endpoint's mix format";
            return nullptr;
        }
    }
    // The playback keeps only the id, so each packet is fed to whichever endpoint has that id when
    // the packet falls due.
    return startWavPlayback(id, std::move(*wav));
}

std::size_t SimulatedAudioEndpoints::liveObjects() const {
    return liveObjectCount();
}

SimulatedAudioEndpoints& simulatedAudioEndpoints() {
    // A function-local static built on first use. The object holds no data; every method works on
    // the endpoint set.
    static SimulatedAudioEndpoints endpoints;
    return endpoints;
}

std::optional<MixFormat> mixFormatOfWavFile(const std::filesystem::path& path, std::string& error) {
    auto wav = readWavFile(path, error);
    if (!wav) {
        return std::nullopt;
    }
    // Only the format is kept; the frames are discarded.
    return std::move(wav->format);
}

}  // namespace korvel::platform
