/*
 * Records each callback delivery twice under one mutex: appended to a flat sample vector, and kept
 * as a Packet with its starting index and arrival time. Every delivery notifies the condition
 * variable that the wait methods block on until their time-out. The accessors return copies taken
 * under the lock. The free functions pick endpoints and start a capture that feeds a collector.
 */
#include "tests/support/audio/capture_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace korvel::testing {

audio::AudioCallback CaptureCollector::callback() {
    // The lambda holds this, so the capture must stop calling it before the collector is
    // destroyed; frames is used as the sample count, one float per frame.
    return [this](const float* samples, std::size_t frames) {
        // The time is read before locking, so waiting for the mutex is not counted in the arrival
        // time.
        const auto at = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // first is the flat size before this packet is appended: after packets of 480 and 480
            // samples, the third packet's first is 960.
            packets_.push_back(
                {samples_.size(), std::vector<float>(samples, samples + frames), at});
            samples_.insert(samples_.end(), samples, samples + frames);
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        changed_.notify_all();
    };
}

bool CaptureCollector::waitForSamples(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
}

std::optional<std::size_t> CaptureCollector::waitForOnset(double level, std::size_t fromPacket,
                                                          std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // next lives outside the predicate, so each wake-up scans only the packets that arrived since
    // the last check.
    std::size_t next = fromPacket;
    std::optional<std::size_t> onset;
    changed_.wait_for(lock, timeout, [&] {
        for (; next < packets_.size(); ++next) {
            const std::vector<float>& samples = packets_[next].samples;
            const auto loud = std::find_if(samples.begin(), samples.end(),
                                           [level](float s) { return std::abs(s) > level; });
            if (loud != samples.end()) {
                // The global index is the packet's start plus the offset within it: first 960 with
                // the loud sample at position 12 gives 972.
                onset = packets_[next].first + static_cast<std::size_t>(loud - samples.begin());
                return true;
            }
        }
        return false;
    });
    // Stays empty on time-out, because the predicate sets it only when it returns true.
    return onset;
}

std::optional<std::chrono::steady_clock::time_point> CaptureCollector::receivedAt(
    std::size_t sample) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Packets are in order of increasing first, so the first packet whose range ends past the
    // sample holds it; a sample beyond everything delivered gives nothing.
    const auto packet =
        std::find_if(packets_.begin(), packets_.end(), [sample](const Packet& candidate) {
            return sample < candidate.first + candidate.samples.size();
        });
    if (packet == packets_.end()) {
        return std::nullopt;
    }
    return packet->at;
}

std::vector<float> CaptureCollector::samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
}

std::vector<CaptureCollector::Packet> CaptureCollector::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

CaptureCollector::Packet CaptureCollector::packet(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.at(index);
}

std::size_t CaptureCollector::sampleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
}

std::size_t CaptureCollector::packetCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
}

std::chrono::steady_clock::duration CaptureCollector::longestWaitSince(
    std::chrono::steady_clock::time_point since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::chrono::steady_clock::duration longest{};
    // Starts at 1 to pair each packet with the one before it; a pair counts only when the earlier
    // packet arrived at or after since.
    for (std::size_t i = 1; i < packets_.size(); ++i) {
        if (packets_[i - 1].at >= since) {
            longest = std::max(longest, packets_[i].at - packets_[i - 1].at);
        }
    }
    return longest;
}

void CaptureCollector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both are emptied together, so the next packet's first is 0 and stays consistent with the
    // flat vector.
    samples_.clear();
    packets_.clear();
}

audio::AudioDeviceInfo findCaptureDevice(
    audio::IAudioCapture& capture, const std::function<bool(const audio::AudioDeviceInfo&)>& test) {
    for (const audio::AudioDeviceInfo& device : capture.enumerateDevices()) {
        if (test(device)) {
            return device;
        }
    }
    // ADD_FAILURE is non-fatal, so the caller goes on with a default-constructed record.
    ADD_FAILURE() << "no such capture endpoint";
    return {};
}

audio::AudioDeviceInfo defaultCaptureDevice(audio::IAudioCapture& capture) {
    return findCaptureDevice(capture,
                             [](const audio::AudioDeviceInfo& device) { return device.isDefault; });
}

void startCollecting(audio::IAudioCapture& capture, const audio::AudioDeviceInfo& device,
                     CaptureCollector& collector) {
    // ASSERT_TRUE returns only from this helper, so callers must check for a fatal failure to
    // stop; the callback is set before the capture starts.
    ASSERT_TRUE(capture.selectDeviceById(device.id));
    capture.setAudioCallback(collector.callback());
    ASSERT_TRUE(capture.startCapture());
}

}  // namespace korvel::testing
