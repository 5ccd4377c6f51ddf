/*
 * Plays a parsed WAV file into an endpoint on a thread that the constructor starts, feeding
 * fixed-length packets through the control surface at the pace of real time. The thread and the
 * owner share a mutex and a condition variable. The destructor sets stop and joins, and wait()
 * blocks until the thread sets finished. Between packets the thread sleeps on the same variable,
 * so a stop wakes it at once. The delivered and lost counts are atomics, readable while the thread
 * runs.
 */
#include "platform/simulated_audio/wav_playback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

namespace korvel::platform::simulation {
namespace {

class WavPlayback : public SimulatedPlayback {
  public:
    WavPlayback(std::wstring endpointId, WavData wav)
        : endpointId_(std::move(endpointId)), wav_(std::move(wav)) {
        // Started in the constructor body, after every member the thread reads has been
        // initialised.
        thread_ = std::thread(&WavPlayback::run, this);
    }

    ~WavPlayback() override {
        {
            // stop_ is set under the mutex so the thread cannot miss it between checking and
            // waiting.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // Destroying the playback blocks until the thread has seen the stop and ended.
        thread_.join();
    }

    void wait() override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_; });
    }

    std::size_t packetsDelivered() const override { return delivered_; }
    std::size_t packetsLost() const override { return lost_; }

  private:
    // Each packet is fed once the time it lasts has passed, as a microphone delivers it.
    void run() {
        WAVEFORMATEX header;
        std::memcpy(&header, wav_.format.data(), sizeof header);
        // One packet holds a hundredth of a second of frames, 480 at 48000 Hz. A rate under 100
        // still gets one frame per packet.
        const std::size_t packetFrames = std::max<std::size_t>(1, header.nSamplesPerSec / 100);
        const std::size_t packetBytes = packetFrames * header.nBlockAlign;
        const auto start = std::chrono::steady_clock::now();
        std::size_t framesPlayed = 0;
        for (std::size_t at = 0; at < wav_.frames.size(); at += packetBytes) {
            // The last packet may be shorter, for example the file's final 100 frames.
            const std::size_t bytes = std::min(packetBytes, wav_.frames.size() - at);
            framesPlayed += bytes / header.nBlockAlign;
            // Due times come from the total frames played since start, so a late wake does not
            // delay later packets. At 48000 Hz the first 480 frames are due 10 ms after start and
            // the next 480 at 20 ms.
            const auto due = start + std::chrono::nanoseconds(framesPlayed * 1000000000ull /
                                                              header.nSamplesPerSec);
            // True only when stopped; a time-out means the packet is now due.
            if (waitForStop(due)) {
                break;
            }
            const bool taken = simulatedAudioEndpoints().feedPacket(
                endpointId_, std::span<const BYTE>(wav_.frames.data() + at, bytes));
            // A packet that no stream took counts as lost.
            ++(taken ? delivered_ : lost_);
        }
        // finished_ is set after a stop as well, so wait() returns then too.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    bool waitForStop(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, until, [&] { return stop_; });
    }

    const std::wstring endpointId_;
    const WavData wav_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool finished_ = false;
    std::atomic<std::size_t> delivered_{0};
    std::atomic<std::size_t> lost_{0};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<SimulatedPlayback> startWavPlayback(std::wstring endpointId, WavData wav) {
    return std::make_unique<WavPlayback>(std::move(endpointId), std::move(wav));
}

}  // namespace korvel::platform::simulation
