// The process's one simulated endpoint set: the endpoints with their streams, the default
// endpoint, the failures to inject, the call counts, and the hub that reports changes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/simulated_audio/audio_stream.h"
#include "platform/simulated_audio/notification_hub.h"
#include "platform/simulated_audio/simulated_audio_endpoints.h"

namespace korvel::platform::simulation {

struct Endpoint {
    explicit Endpoint(SimulatedEndpoint spec) : spec(std::move(spec)) {}

    SimulatedEndpoint spec;  // the id never changes; the rest is guarded by the set's mutex
    bool present = true;
    std::vector<std::weak_ptr<Stream>> streams;
    std::size_t packetsWithoutRoom = 0;  // over every stream it has had

    bool usable() const { return present && spec.state == DEVICE_STATE_ACTIVE; }
    // The streams still alive; callers hold the set's mutex.
    std::vector<std::shared_ptr<Stream>> liveStreams();
    // True when there was a stream to invalidate; callers hold the set's mutex.
    bool invalidateStreams();
};

struct EndpointSet {
    struct Failure {
        HRESULT status;
        std::wstring endpointId;
        unsigned remaining;  // 0: until cleared
    };

    // Callers hold the mutex.
    std::shared_ptr<Endpoint> find(const std::wstring& id) const;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    std::wstring defaultId;
    std::map<SimulatedCall, Failure> failures;
    std::map<SimulatedCall, std::size_t> calls;
    std::condition_variable callMade;
    NotificationHub hub;
};

EndpointSet& endpointSet();

// Counts the call and gives the status it must fail with, or S_OK. Takes the set's mutex.
HRESULT enterCall(SimulatedCall call, const std::wstring& endpointId);

}  // namespace korvel::platform::simulation
