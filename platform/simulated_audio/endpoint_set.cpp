/*
 * Keeps the process's single endpoint set and the gate every simulated COM method passes:
 * enterCall counts the call, wakes callMade waiters and applies any failure injected for it.
 */
#include "platform/simulated_audio/endpoint_set.h"

#include <algorithm>
#include <utility>

namespace korvel::platform::simulation {

std::vector<std::shared_ptr<Stream>> Endpoint::liveStreams() {
    // Expired weak pointers are pruned here, so streams does not keep entries for released
    // clients.
    std::erase_if(streams, [](const auto& stream) { return stream.expired(); });
    std::vector<std::shared_ptr<Stream>> live;
    for (const auto& stream : streams) {
        if (auto locked = stream.lock()) {
            live.push_back(std::move(locked));
        }
    }
    return live;
}

bool Endpoint::invalidateStreams() {
    // Each stream's mutex is taken while the caller holds the set's mutex.
    const auto live = liveStreams();
    for (const auto& stream : live) {
        stream->invalidate();
    }
    return !live.empty();
}

std::shared_ptr<Endpoint> EndpointSet::find(const std::wstring& id) const {
    const auto it = std::find_if(endpoints.begin(), endpoints.end(),
                                 [&](const auto& e) { return e->spec.id == id; });
    return it == endpoints.end() ? nullptr : *it;
}

EndpointSet& endpointSet() {
    static EndpointSet set;
    return set;
}

HRESULT enterCall(SimulatedCall call, const std::wstring& endpointId) {
    EndpointSet& state = endpointSet();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.calls[call];
    state.callMade.notify_all();
    const auto it = state.failures.find(call);
    // A failure scoped to another endpoint lets the call through, while one with an empty
    // endpointId hits every call.
    if (it == state.failures.end() ||
        (!it->second.endpointId.empty() && it->second.endpointId != endpointId)) {
        return S_OK;
    }
    const HRESULT status = it->second.status;
    // With remaining 2, the first two calls fail and the entry is erased on the second, so the
    // third succeeds. Remaining 0 never counts down.
    if (it->second.remaining > 0 && --it->second.remaining == 0) {
        state.failures.erase(it);
    }
    return status;
}

}  // namespace korvel::platform::simulation
