// The stream of one initialised audio client, whose packet queue its capture client reads and its
// endpoint feeds, and the IAudioClient and IAudioCaptureClient objects that serve it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win_audioclient.h"
#include "platform/win_base.h"

namespace korvel::platform::simulation {

struct Endpoint;

struct Packet {
    std::vector<BYTE> data;
    UINT32 frames = 0;
    DWORD flags = 0;
};

struct Stream {
    Stream(UINT32 blockAlign, UINT32 capacity, bool eventCallback)
        : blockAlign(blockAlign), capacity(capacity), eventCallback(eventCallback) {}

    enum class Offer { Taken, NotRunning, NoRoom };
    // Queues the packet and signals the stream's event when it is running and has room.
    Offer offer(const Packet& packet);
    void invalidate();
    bool running();
    // Until the reader has released every packet, or the stream can no longer be read.
    bool waitForDrain(std::chrono::steady_clock::time_point deadline);
    // Callers hold the mutex.
    void signal();

    const UINT32 blockAlign;
    const UINT32 capacity;  // frames
    const bool eventCallback;

    std::mutex mutex;
    std::condition_variable drained;
    HANDLE event = nullptr;
    bool started = false;
    bool invalidated = false;
    UINT32 queuedFrames = 0;  // the packet handed out included
    UINT64 position = 0;
    std::deque<Packet> packets;
    std::optional<Packet> current;  // handed out by GetBuffer until ReleaseBuffer
};

// An audio client of the endpoint, with one reference (Activate).
IAudioClient* createAudioClient(std::shared_ptr<Endpoint> endpoint);

}  // namespace korvel::platform::simulation
