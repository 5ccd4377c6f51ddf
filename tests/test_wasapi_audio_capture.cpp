/*
 * Drives the WASAPI capture against a simulated Windows audio stack, where endpoints, mix formats,
 * failing calls, packets and device notifications are all set up through audio(). Each test
 * creates a capture with createWASAPICapture, selects an endpoint and starts the stream. It then
 * watches what reaches the audio callback, the rolling buffer, the stream-ended callback and the
 * log. The groups cover enumeration and selection, starting and stopping, conversion of each
 * sample format to mono float, and loss of the device before or during capture. The concurrency
 * tests replace callbacks or select devices while packets and notifications arrive on other
 * threads.
 */
#include "audio/wasapi_audio_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "common/logger.h"
#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "platform/win_audioclient.h"
#include "platform/win_combaseapi.h"
#include "platform/win_mmdeviceapi.h"
#include "tests/support/audio/simulated_audio.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/temp_dir.h"

namespace korvel::audio {
namespace {

using common::LogLevel;
using platform::extensibleMixFormat;
using platform::floatMixFormat;
using platform::MixFormat;
using platform::pcmMixFormat;
using platform::SimulatedCall;
using ::testing::ElementsAre;
using testing::kAudioTimeout;
using testing::LogCapture;
using testing::sampleBytes;

class CaptureTest : public testing::SimulatedAudioTest {
  protected:
    // The capture goes before the base teardown, because that teardown checks that nothing is
    // left, and a live capture would still hold its objects and registration.
    void TearDown() override {
        capture_.reset();
        SimulatedAudioTest::TearDown();
    }

    // A capture that streams from one endpoint of the given format into collector_.
    void startStreaming(const MixFormat& format, const std::wstring& id = L"mic") {
        addEndpoint(id, L"Microphone", format);
        capture_ = createWASAPICapture();
        ASSERT_TRUE(capture_->selectDeviceById(id));
        capture_->setAudioCallback(collector_.callback());
        ASSERT_TRUE(capture_->startCapture());
    }

    void feed(const std::vector<BYTE>& frames, DWORD flags = 0, const std::wstring& id = L"mic") {
        // feedPacket only queues the packet at the endpoint; delivery happens later on the capture
        // thread.
        ASSERT_TRUE(audio().feedPacket(id, frames, flags));
    }

    void feedAndWait(const std::vector<BYTE>& frames, size_t totalSamples, DWORD flags = 0) {
        feed(frames, flags);
        // totalSamples counts all the mono samples delivered so far, not only this packet's.
        ASSERT_TRUE(collector_.waitForSamples(totalSamples));
    }

    std::vector<std::string> texts(LogLevel level) const { return log_.texts(level); }

    LogCapture log_;  // installed before any capture thread exists, removed after
    testing::CaptureCollector collector_;
    std::unique_ptr<IAudioCapture> capture_;
};

// --- devices and selection ---

TEST_F(CaptureTest, ListsActiveEndpointsInOrderWithTheDefaultMarked) {
    addEndpoint(L"a", L"Headset", pcmMixFormat(44100, 1, 16));
    // An endpoint with state 2 is left out of the list.
    ASSERT_TRUE(audio().addEndpoint({.id = L"off", .name = L"Off", .state = 2}));
    addEndpoint(L"b", L"Webcam", floatMixFormat(48000, 6));
    // These endpoints keep their place in the list; a missing name or one that is not text only
    // leaves the name empty.
    ASSERT_TRUE(audio().addEndpoint({.id = L"c", .nameProperty = platform::NameProperty::Missing}));
    ASSERT_TRUE(audio().addEndpoint({.id = L"d", .nameProperty = platform::NameProperty::NotText}));
    audio().setDefaultEndpoint(L"b");
    capture_ = createWASAPICapture();

    const auto devices = capture_->enumerateDevices();

    // Four of the five endpoints appear, in the order they were added.
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].id, L"a");
    EXPECT_EQ(devices[0].name, L"Headset");
    EXPECT_EQ(devices[0].sampleRate, 44100u);
    EXPECT_EQ(devices[0].channels, 1);
    EXPECT_EQ(devices[0].bitsPerSample, 16);
    EXPECT_EQ(devices[1].id, L"b");
    EXPECT_EQ(devices[1].channels, 6);
    // The float mix format reports 32 bits.
    EXPECT_EQ(devices[1].bitsPerSample, 32);
    EXPECT_EQ(devices[2].name, L"");
    EXPECT_EQ(devices[3].name, L"");
    EXPECT_THAT((std::vector<bool>{devices[0].isDefault, devices[1].isDefault, devices[2].isDefault,
                                   devices[3].isDefault}),
                ElementsAre(false, true, false, false));
    // Enumeration logs nothing, even when names cannot be read.
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(CaptureTest, FailingReadsLeaveTheirFieldsEmpty) {
    addEndpoint(L"a", L"Alpha");
    addEndpoint(L"b", L"Beta");
    addEndpoint(L"c", L"Gamma");
    audio().setDefaultEndpoint(L"c");
    // Each failure applies to one endpoint. A failed Item drops a entirely, a failed GetMixFormat
    // leaves b's format fields at zero, and a failed GetId leaves c with an empty id.
    audio().failCall(SimulatedCall::Item, E_FAIL, L"a");
    audio().failCall(SimulatedCall::GetMixFormat, E_FAIL, L"b");
    audio().failCall(SimulatedCall::GetId, E_FAIL, L"c");
    capture_ = createWASAPICapture();

    const auto devices = capture_->enumerateDevices();

    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, L"b");
    EXPECT_EQ(devices[0].name, L"Beta");
    EXPECT_EQ(devices[0].sampleRate, 0u);
    EXPECT_EQ(devices[0].channels, 0);
    // Neither the endpoint whose id failed nor any other is taken for the default.
    EXPECT_EQ(devices[1].id, L"");
    EXPECT_EQ(devices[1].name, L"Gamma");
    EXPECT_FALSE(devices[0].isDefault || devices[1].isDefault);
}

TEST_F(CaptureTest, FailingEnumerationListsNothing) {
    addEndpoint(L"a", L"Alpha");
    capture_ = createWASAPICapture();
    // A failure at either enumeration step yields an empty list. Clearing the failure lists the
    // endpoint again, so nothing is cached.
    for (const auto call : {SimulatedCall::EnumAudioEndpoints, SimulatedCall::GetCount}) {
        audio().failCall(call, E_FAIL);
        EXPECT_TRUE(capture_->enumerateDevices().empty());
        audio().clearFailures();
    }
    EXPECT_EQ(capture_->enumerateDevices().size(), 1u);
}

TEST_F(CaptureTest, SelectsByPatternFirstMatchCaseSensitive) {
    addEndpoint(L"unnamed", L"");
    addEndpoint(L"razevi-1", L"Razevi Mic");
    addEndpoint(L"razevi-2", L"Razevi Mic Pro");
    struct Case {
        std::wstring pattern;
        bool selected;
        std::wstring id;
    };
    // The cases run in order on one capture, and a failed selection keeps the previous device, so
    // each expected id depends on the case before it. Names are searched in order for a
    // case-sensitive substring: "Razevi" finds razevi-1 first, "razevi" finds nothing, and the
    // empty pattern matches the first endpoint even though its name is empty.
    const Case cases[] = {
        {L"Razevi", true, L"razevi-1"},  {L"Pro", true, L"razevi-2"},
        {L"razevi", false, L"razevi-2"}, {L"", true, L"unnamed"},
        {L"Nothing", false, L"unnamed"},
    };
    capture_ = createWASAPICapture();
    for (const Case& c : cases) {
        log_.clear();
        EXPECT_EQ(capture_->selectDeviceByPattern(c.pattern), c.selected);
        EXPECT_EQ(capture_->getCurrentDevice().id, c.id);
        if (!c.selected) {
            EXPECT_THAT(texts(LogLevel::Warn), ElementsAre("No device found matching pattern"));
        }
    }
}

TEST_F(CaptureTest, NoEndpointSelectsNothing) {
    capture_ = createWASAPICapture();
    EXPECT_TRUE(capture_->enumerateDevices().empty());
    // With no endpoints, even the empty pattern finds nothing.
    EXPECT_FALSE(capture_->selectDeviceByPattern(L""));
    EXPECT_THAT(texts(LogLevel::Warn), ElementsAre("No device found matching pattern"));
}

TEST_F(CaptureTest, SelectionReadsTheRecordAndLogsTheNarrowedName) {
    addEndpoint(L"mic", L"Caf\u00e9 Mic", pcmMixFormat(16000, 2, 24));
    audio().setDefaultEndpoint(L"mic");
    capture_ = createWASAPICapture();
    // No device is current until a selection succeeds.
    EXPECT_EQ(capture_->getCurrentDevice().id, L"");

    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));

    const AudioDeviceInfo device = capture_->getCurrentDevice();
    EXPECT_EQ(device.id, L"mic");
    EXPECT_EQ(device.name, L"Caf\u00e9 Mic");
    EXPECT_EQ(device.sampleRate, 16000u);
    EXPECT_EQ(device.channels, 2);
    EXPECT_EQ(device.bitsPerSample, 24);
    // The selected record reports isDefault as false here even though this endpoint was made the
    // default.
    EXPECT_FALSE(device.isDefault);
    // The log line carries a narrowed copy of the name, so its non-ASCII letter does not appear as
    // it does in the wide name kept in the record.
    EXPECT_THAT(texts(LogLevel::Info), ElementsAre("Selected audio device: Cafi Mic"));
}

TEST_F(CaptureTest, FailedSelectionKeepsTheOldDeviceWithItsStreamStopped) {
    startStreaming(floatMixFormat(48000, 1));
    log_.clear();

    // The running stream is stopped before the lookup fails. The capture therefore ends up
    // stopped, but it keeps the old device and can start on it again.
    EXPECT_FALSE(capture_->selectDeviceById(L"unknown"));

    EXPECT_THAT(texts(LogLevel::Error), ElementsAre("Failed to get device: -2147023728"));
    EXPECT_THAT(texts(LogLevel::Info), ElementsAre("Audio capture stopped"));
    EXPECT_EQ(capture_->getCurrentDevice().id, L"mic");
    EXPECT_FALSE(capture_->isCapturing());
    EXPECT_EQ(audio().startedStreams(L"mic"), 0u);
    EXPECT_TRUE(capture_->startCapture());
}

TEST_F(CaptureTest, ThreadInSingleThreadedApartmentGivesAnInertCapture) {
    addEndpoint(L"mic", L"Microphone");
    // The capture is made on a thread that has entered a single-threaded apartment; it then
    // creates no enumerator and every operation fails.
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            auto capture = createWASAPICapture();
            EXPECT_TRUE(capture->enumerateDevices().empty());
            EXPECT_FALSE(capture->selectDeviceById(L"mic"));
            EXPECT_FALSE(capture->startCapture());
            EXPECT_EQ(platform::comApartmentEntries(), 1u);
        }
        CoUninitialize();
    }).join();
    // Only startCapture logs; enumeration and selection fail without a message in this mode.
    EXPECT_THAT(texts(LogLevel::Error), ElementsAre("No device selected"));
    EXPECT_EQ(audio().callCount(SimulatedCall::CoCreateInstance), 0u);
}

TEST_F(CaptureTest, MissingEnumeratorIsLoggedAndInert) {
    addEndpoint(L"mic", L"Microphone");
    // With enumerator creation failing, the capture logs once when it is made and never registers
    // for device notifications.
    audio().failCall(SimulatedCall::CoCreateInstance, E_FAIL);
    capture_ = createWASAPICapture();
    EXPECT_THAT(texts(LogLevel::Error),
                ElementsAre("Failed to create device enumerator: -2147467259"));
    EXPECT_TRUE(capture_->enumerateDevices().empty());
    EXPECT_FALSE(capture_->selectDeviceById(L"mic"));
    EXPECT_EQ(audio().registeredClients(), 0u);
}

TEST_F(CaptureTest, DestructionReleasesEverythingAndLeavesTheApartment) {
    startStreaming(floatMixFormat(48000, 2));
    EXPECT_EQ(audio().registeredClients(), 1u);
    // While the capture lives it holds one notification registration and one apartment entry.
    EXPECT_EQ(platform::comApartmentEntries(), 1u);
    capture_.reset();
    EXPECT_EQ(platform::comApartmentEntries(), 0u);
    // The fixture checks that no object, handle or registration is left.
}

// --- starting and stopping ---

TEST_F(CaptureTest, StartFailuresLogAndLeaveTheCaptureIdle) {
    struct Case {
        SimulatedCall call;
        const char* error;
        size_t clientsHeld;  // audio and capture clients a failed start leaves until the next
    };
    // The failures are tried in start order. A failure at Activate holds nothing, each failure
    // from GetMixFormat through GetService holds the audio client, and a failed Start also holds
    // the capture client. No failure leaves an open handle.
    const Case cases[] = {
        {SimulatedCall::Activate, "Failed to activate audio client: -2147467259", 0},
        {SimulatedCall::GetMixFormat, "Failed to get mix format: -2147467259", 1},
        {SimulatedCall::Initialize, "Failed to initialize audio client: -2147467259", 1},
        {SimulatedCall::CreateEventA, "Failed to create capture event", 1},
        {SimulatedCall::SetEventHandle, "Failed to set event handle: -2147467259", 1},
        {SimulatedCall::GetService, "Failed to get capture client: -2147467259", 1},
        {SimulatedCall::Start, "Failed to start audio client: -2147467259", 2},
    };
    addEndpoint(L"mic", L"Microphone", floatMixFormat(48000, 2));
    capture_ = createWASAPICapture();
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    const size_t baseline = audio().liveObjects();
    // The same capture retries after every failure, and the held count never exceeds the case's
    // own, so a new attempt replaces what the last failed start kept instead of adding to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        log_.clear();
        audio().failCall(c.call, E_FAIL);

        EXPECT_FALSE(capture_->startCapture());

        EXPECT_THAT(texts(LogLevel::Error), ElementsAre(c.error));
        EXPECT_FALSE(capture_->isCapturing());
        EXPECT_EQ(audio().liveObjects() - baseline, c.clientsHeld);
        EXPECT_EQ(platform::openHandleCount(), 0u);
        audio().clearFailures();
    }
    log_.clear();
    // With the failures cleared, the same capture starts and logs the device format and its mono
    // float32 output.
    EXPECT_TRUE(capture_->startCapture());
    EXPECT_THAT(texts(LogLevel::Info), ElementsAre("Audio format: 48000 Hz, 2 channels, 32 bits",
                                                   "Audio capture started (output: mono float32)"));
}

TEST_F(CaptureTest, StartWithoutDeviceOrWithUnsupportedFormatFails) {
    // 8-bit PCM is refused, but only after the format has been read and logged.
    addEndpoint(L"mic", L"Microphone", pcmMixFormat(48000, 2, 8));
    capture_ = createWASAPICapture();
    EXPECT_FALSE(capture_->startCapture());
    EXPECT_THAT(texts(LogLevel::Error), ElementsAre("No device selected"));
    // Rate and channel count read zero until a start has read the format.
    EXPECT_EQ(capture_->getSampleRate(), 0u);
    EXPECT_EQ(capture_->getChannelCount(), 0);

    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    log_.clear();
    EXPECT_FALSE(capture_->startCapture());
    EXPECT_THAT(texts(LogLevel::Info), ElementsAre("Audio format: 48000 Hz, 2 channels, 8 bits"));
    EXPECT_THAT(texts(LogLevel::Error), ElementsAre("Unsupported audio format"));
    EXPECT_EQ(capture_->getSampleRate(), 48000u);
    // The format read before the refusal is kept: the rate stays 48000, and the channel count
    // reports the mono output, 1, rather than the device's 2.
    EXPECT_EQ(capture_->getChannelCount(), 1);
}

TEST_F(CaptureTest, StartAndStopAreIdempotent) {
    startStreaming(floatMixFormat(48000, 6));
    // A second start while running returns true without calling Start again.
    EXPECT_TRUE(capture_->startCapture());
    EXPECT_EQ(audio().callCount(SimulatedCall::Start), 1u);
    EXPECT_TRUE(capture_->isCapturing());
    EXPECT_EQ(capture_->getSampleRate(), 48000u);
    EXPECT_EQ(capture_->getChannelCount(), 1);

    capture_->stopCapture();
    // The second stop finds nothing running and logs nothing.
    capture_->stopCapture();

    EXPECT_FALSE(capture_->isCapturing());
    EXPECT_EQ(log_.texts(LogLevel::Info).back(), "Audio capture stopped");
    const auto infos = texts(LogLevel::Info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Audio capture stopped"), 1);
    EXPECT_EQ(audio().startedStreams(L"mic"), 0u);
    // Stopping keeps the sample rate read at start.
    EXPECT_EQ(capture_->getSampleRate(), 48000u);
}

// --- conversion and delivery ---

TEST_F(CaptureTest, ConvertsEachFormatToTheMonoAverage) {
    struct Case {
        const char* name;
        MixFormat format;
        std::vector<BYTE> frames;
        std::vector<float> expected;
    };
    // Integer samples are divided by 2^(bits-1), so the largest positive value falls just short of
    // 1.0 while the smallest negative maps to exactly -1.0.
    const float int16Max = 32767.0f / 32768.0f;
    // Only the top 24 bits are set, as a 24-in-32 container holds them, and the value converts as
    // an ordinary 32-bit sample.
    const int32_t high24 = 0x7FFFFF00;  // 24 valid bits in a 32-bit container
    // Each frame averages its channels. For int16 stereo, (0.5 - 0.5) / 2 = 0 and two 32767
    // samples give int16Max. For int24, the bytes 00 00 80 read as -8388608, which gives -1.0. For
    // int32, (INT32_MIN + 0) / 2 / 2^31 = -0.5, and 2^30 / 2^31 = 0.5.
    const Case cases[] = {
        {"int16 mono",
         pcmMixFormat(48000, 1, 16),
         sampleBytes<int16_t>({-32768, 32767, 0}),
         {-1.0f, int16Max, 0.0f}},
        {"int16 stereo",
         pcmMixFormat(48000, 2, 16),
         sampleBytes<int16_t>({16384, -16384, 32767, 32767}),
         {0.0f, int16Max}},
        {"int24 mono",
         pcmMixFormat(44100, 1, 24),
         {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F},
         {-1.0f, 8388607.0f / 8388608.0f}},
        {"int32 stereo",
         pcmMixFormat(48000, 2, 32),
         sampleBytes<int32_t>({INT32_MIN, 0, 1073741824, 1073741824}),
         {-0.5f, 0.5f}},
        {"float 6 channels",
         floatMixFormat(48000, 6),
         sampleBytes<float>({0.6f, 0.6f, 0.6f, -0.6f, 0.0f, 0.6f}),
         {(0.6f + 0.6f + 0.6f - 0.6f + 0.0f + 0.6f) / 6.0f}},
        {"extensible 24 in 32",
         extensibleMixFormat(48000, 2, 32, 24, KSDATAFORMAT_SUBTYPE_PCM),
         sampleBytes<int32_t>({high24, high24}),
         {static_cast<float>(high24) / 2147483648.0f}},
        {"extensible float",
         extensibleMixFormat(48000, 2, 32, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         sampleBytes<float>({0.25f, 0.75f}),
         {0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        collector_.clear();
        startStreaming(c.format);
        feedAndWait(c.frames, c.expected.size());
        EXPECT_EQ(collector_.samples(), c.expected);
        // Each case needs a fresh endpoint in its own format, so both the capture and the
        // simulation are reset before the next one.
        capture_.reset();
        audio().reset();
    }
}

TEST_F(CaptureTest, SilentPacketDeliversZerosWhateverItsData) {
    startStreaming(pcmMixFormat(48000, 2, 16));
    // The silent flag makes this packet deliver three zero frames even though its data is not
    // zero.
    feedAndWait(sampleBytes<int16_t>({1000, 1000, 2000, 2000, 3000, 3000}), 3,
                AUDCLNT_BUFFERFLAGS_SILENT);
    EXPECT_THAT(collector_.samples(), ElementsAre(0.0f, 0.0f, 0.0f));
    std::vector<float> buffered;
    // The silence reaches the rolling buffer as well as the callback.
    ASSERT_TRUE(capture_->takeBufferedAudio(buffered));
    EXPECT_THAT(buffered, ElementsAre(0.0f, 0.0f, 0.0f));
}

TEST_F(CaptureTest, BufferKeepsTheNewestSecondUntilTaken) {
    // A low rate keeps the one-second buffer down to 8000 samples.
    const DWORD rate = 8000;
    addEndpoint(L"mic", L"Microphone", floatMixFormat(rate, 1));
    capture_ = createWASAPICapture();
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    // No callback is set here; the buffer still fills.
    ASSERT_TRUE(capture_->startCapture());  // no callback: the buffer fills all the same
    // A failed take leaves the output vector untouched.
    std::vector<float> out{42.0f};
    EXPECT_FALSE(capture_->takeBufferedAudio(out));
    EXPECT_THAT(out, ElementsAre(42.0f));

    std::vector<float> fed;
    // 30 packets of 700 samples make 21000, more than the 8000 the buffer holds. Each value is its
    // own index scaled down, so the kept window can be matched exactly.
    for (int packet = 0; packet < 30; ++packet) {
        std::vector<float> samples(700);
        for (float& s : samples) {
            s = static_cast<float>(fed.size()) / 100000.0f;
            fed.push_back(s);
        }
        ASSERT_TRUE(audio().feedPacket(L"mic", sampleBytes(samples)));
        // Waiting for each drain stops packets from piling up at the endpoint before the capture
        // reads them.
        ASSERT_TRUE(audio().waitForDrain(L"mic", kAudioTimeout));
    }

    ASSERT_TRUE(capture_->takeBufferedAudio(out));
    // Only the newest 8000 samples remain, indices 13000 to 20999.
    EXPECT_EQ(out, std::vector<float>(fed.end() - rate, fed.end()));
    // A take empties the buffer. The next take fails and leaves out as it was, still 8000 long.
    EXPECT_FALSE(capture_->takeBufferedAudio(out));
    EXPECT_EQ(out.size(), rate);

    capture_->stopCapture();  // stopping keeps what arrives until then
    ASSERT_TRUE(capture_->startCapture());
    ASSERT_TRUE(audio().feedPacket(L"mic", sampleBytes<float>({0.5f})));
    ASSERT_TRUE(audio().waitForDrain(L"mic", kAudioTimeout));
    ASSERT_TRUE(capture_->takeBufferedAudio(out));
    EXPECT_THAT(out, ElementsAre(0.5f));
}

TEST_F(CaptureTest, FailedPacketReadEndsTheDrainOnly) {
    startStreaming(floatMixFormat(48000, 1));
    // Only the next GetBuffer call fails.
    audio().failCall(SimulatedCall::GetBuffer, E_FAIL, {}, 1);
    feed(sampleBytes<float>({0.1f}));
    // The thread took the first signal before the failing read, so the next one wakes it.
    ASSERT_TRUE(audio().waitForCallCount(SimulatedCall::GetBuffer, 1, kAudioTimeout));
    // The failed read left 0.1 at the endpoint, so the drain woken by 0.2 delivers both in order,
    // with no warning and no stop.
    feedAndWait(sampleBytes<float>({0.2f}), 2);
    EXPECT_THAT(collector_.samples(), ElementsAre(0.1f, 0.2f));
    EXPECT_TRUE(capture_->isCapturing());
    EXPECT_TRUE(texts(LogLevel::Warn).empty());
}

TEST_F(CaptureTest, WavFilePlayedIntoTheEndpointArrivesAsMonoFloats) {
    testing::TempDir dir;
    const MixFormat format = pcmMixFormat(48000, 2, 16);
    std::vector<int16_t> samples;
    std::vector<float> expected;
    // 4800 frames at 48000 Hz are 100 ms, which the endpoint plays as 10 packets.
    for (int frame = 0; frame < 4800; ++frame) {  // 100 ms
        // left sweeps the int16 range in steps of 37, and right stays between 0 and -29999.
        const auto left = static_cast<int16_t>((frame * 37) % 65536 - 32768);
        const auto right = static_cast<int16_t>(-(frame * 11 % 30000));
        samples.push_back(left);
        samples.push_back(right);
        expected.push_back(
            (static_cast<float>(left) / 32768.0f + static_cast<float>(right) / 32768.0f) / 2.0f);
    }
    const auto path = dir / "take.wav";
    testing::writeFile(path, testing::wavFileBytes(format, sampleBytes(samples), true));
    std::string error;
    const auto fileFormat = platform::mixFormatOfWavFile(path, error);
    ASSERT_TRUE(fileFormat) << error;
    // The file's format must equal the endpoint's mix format, or playWavFile refuses it, as the
    // next test shows.
    ASSERT_EQ(*fileFormat, format);
    startStreaming(*fileFormat);

    const auto playback = audio().playWavFile(L"mic", path, error);
    ASSERT_TRUE(playback) << error;
    // Playback may have finished while delivery is still in flight, so the test also waits on the
    // collector.
    playback->wait();
    ASSERT_TRUE(collector_.waitForSamples(expected.size()));

    EXPECT_EQ(playback->packetsLost(), 0u);
    EXPECT_EQ(playback->packetsDelivered(), 10u);
    EXPECT_EQ(collector_.samples(), expected);
    EXPECT_EQ(collector_.packets().size(), 10u);
}

TEST_F(CaptureTest, WavFileOfAnotherFormatIsRefused) {
    testing::TempDir dir;
    const auto path = dir / "take.wav";
    testing::writeFile(
        path, testing::wavFileBytes(pcmMixFormat(44100, 1, 16), sampleBytes<int16_t>({1, 2})));
    addEndpoint(L"mic", L"Microphone", pcmMixFormat(48000, 1, 16));
    std::string error;
    EXPECT_FALSE(audio().playWavFile(L"mic", path, error));
    EXPECT_EQ(error, "the file's format is not the endpoint's mix format");
    // A missing file also fails with some error text, whose wording is not fixed here.
    EXPECT_FALSE(audio().playWavFile(L"mic", dir / "missing.wav", error));
    EXPECT_FALSE(error.empty());
}

// --- device loss ---

TEST_F(CaptureTest, LossNotificationsForTheSelectedEndpointEndDelivery) {
    struct Case {
        const char* name;
        bool removal;
        DWORD state;
        const wchar_t* endpoint;
        bool lost;
    };
    // Delivery ends only on removal or on a state of exactly 2 (disabled) or 8 (unplugged). A
    // state of 4 (not present), the combined value 10, and any notice about another endpoint leave
    // the stream running.
    const Case cases[] = {
        {"removed", true, 0, L"mic", true},
        {"disabled", false, 2, L"mic", true},
        {"unplugged", false, 8, L"mic", true},
        {"not present", false, 4, L"mic", false},
        {"disabled and unplugged", false, 10, L"mic", false},
        {"other endpoint removed", true, 0, L"other", false},
        {"other endpoint unplugged", false, 8, L"other", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        collector_.clear();
        // An unselected second endpoint exists so that notices about it can be sent.
        addEndpoint(L"other", L"Other");
        startStreaming(floatMixFormat(48000, 1));
        log_.clear();

        // Reported without invalidating the stream, so only the notification can end it.
        if (c.removal) {
            audio().notifyDeviceRemoved(c.endpoint);
        } else {
            audio().notifyStateChanged(c.endpoint, c.state);
        }
        // Notifications are handled asynchronously, so the test waits until they are done.
        audio().waitForNotifications();

        EXPECT_EQ(capture_->isCapturing(), !c.lost);
        if (c.lost) {
            EXPECT_THAT(texts(LogLevel::Warn), ElementsAre("Audio device disconnected"));
            // A packet fed after the loss must not reach the callback.
            audio().feedPacket(L"mic", sampleBytes<float>({0.5f}));
            capture_->stopCapture();  // joins the thread: any delivery would be done by now
            EXPECT_TRUE(collector_.samples().empty());
            // A lost device refuses a restart until it is selected again.
            EXPECT_FALSE(capture_->startCapture());
            EXPECT_THAT(texts(LogLevel::Error), ElementsAre("Device has been disconnected"));
        } else {
            EXPECT_TRUE(texts(LogLevel::Warn).empty());
            feedAndWait(sampleBytes<float>({0.5f}), 1);
        }
        capture_.reset();
        audio().reset();
    }
}

TEST_F(CaptureTest, LossDuringADrainDeliversThePacketsItFindsAndNothingLater) {
    addEndpoint(L"mic", L"Microphone", floatMixFormat(48000, 1));
    capture_ = createWASAPICapture();
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    std::mutex mutex;
    std::condition_variable changed;
    bool inFirstCallback = false;
    bool release = false;
    std::vector<float> delivered;
    // The callback blocks on its first packet, so further packets and the removal can be queued
    // while the capture thread is in the middle of a drain.
    capture_->setAudioCallback([&](const float* samples, size_t frames) {
        std::unique_lock<std::mutex> lock(mutex);
        delivered.insert(delivered.end(), samples, samples + frames);
        inFirstCallback = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(capture_->startCapture());
    // Counts the apartment exits so far, so the wait below detects the capture thread's own exit.
    const size_t leftApartments = audio().callCount(SimulatedCall::CoUninitialize);
    feed(sampleBytes<float>({0.1f}));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kAudioTimeout, [&] { return inFirstCallback; }));
    }
    feed(sampleBytes<float>({0.2f}));
    feed(sampleBytes<float>({0.3f}));
    audio().notifyDeviceRemoved(L"mic");
    audio().waitForNotifications();
    // The loss shows at once, even though the capture thread is still inside the callback.
    EXPECT_FALSE(capture_->isCapturing());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();

    // The capture thread leaves its apartment as it ends, without waiting for more packets.
    ASSERT_TRUE(
        audio().waitForCallCount(SimulatedCall::CoUninitialize, leftApartments + 1, kAudioTimeout));
    // This packet is fed after the thread has ended, so it cannot be delivered.
    feed(sampleBytes<float>({0.4f}));
    capture_->stopCapture();

    std::lock_guard<std::mutex> lock(mutex);
    // Packets that were already waiting when the loss arrived are delivered; the later one is not.
    EXPECT_THAT(delivered, ElementsAre(0.1f, 0.2f, 0.3f));
}

// Whoever listens learns that a lost stream has ended, once and after its last packet; a stream
// that stopCapture ends is not reported.
TEST_F(CaptureTest, TheEndOfALostStreamIsReportedAfterItsLastPacket) {
    struct Case {
        const char* name;
        std::function<void(IAudioCapture&)> end;
        bool reported;
    };
    // Three ways of losing the stream are reported; a stop by the owner is not.
    const Case cases[] = {
        {"removed", [](IAudioCapture&) { ASSERT_TRUE(audio().removeEndpoint(L"mic")); }, true},
        {"unplugged",
         [](IAudioCapture&) { audio().notifyStateChanged(L"mic", DEVICE_STATE_UNPLUGGED); }, true},
        {"invalidated", [](IAudioCapture&) { ASSERT_TRUE(audio().invalidateStreams(L"mic")); },
         true},
        {"stopped", [](IAudioCapture& capture) { capture.stopCapture(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addEndpoint(L"mic", L"Microphone", floatMixFormat(48000, 1));
        capture_ = createWASAPICapture();
        ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> events;
        const auto record = [&](const char* event) {
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(event);
            changed.notify_all();
        };
        // Both callbacks record into one list, so the order of the packet and the end can be
        // checked.
        capture_->setAudioCallback([&](const float*, size_t) { record("packet"); });
        capture_->setStreamEndedCallback([&] { record("ended"); });
        ASSERT_TRUE(capture_->startCapture());
        feed(sampleBytes<float>({0.5f}));
        const auto waitForEvents = [&](std::size_t count) {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, kAudioTimeout, [&] { return events.size() >= count; });
        };
        // The packet is recorded before the stream is ended, so a reported end must come after it.
        ASSERT_TRUE(waitForEvents(1));
        c.end(*capture_);
        if (c.reported) {
            ASSERT_TRUE(waitForEvents(2));
        }
        capture_->stopCapture();  // joins the capture thread: nothing is reported after this
        const std::vector<std::string> expected = c.reported
                                                      ? std::vector<std::string>{"packet", "ended"}
                                                      : std::vector<std::string>{"packet"};
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(events, expected);
        }
        capture_.reset();
        audio().reset();
    }
}

TEST_F(CaptureTest, InvalidatedStreamIsALossUntilANewSelection) {
    startStreaming(floatMixFormat(48000, 1));
    ASSERT_TRUE(audio().invalidateStreams(L"mic"));
    // The capture thread is what finds the invalidation, so the test waits for its log line.
    ASSERT_TRUE(log_.waitFor("Audio device invalidated during capture", kAudioTimeout));
    EXPECT_THAT(texts(LogLevel::Warn), ElementsAre("Audio device invalidated during capture"));
    EXPECT_FALSE(capture_->isCapturing());
    EXPECT_TRUE(capture_->startCapture());  // still marked as running: no effect
    EXPECT_EQ(audio().callCount(SimulatedCall::Start), 1u);

    log_.clear();
    capture_->stopCapture();
    EXPECT_THAT(texts(LogLevel::Info), ElementsAre("Audio capture stopped"));
    // The lost state survives the stop, so a start is refused until a new selection clears it.
    EXPECT_FALSE(capture_->startCapture());
    EXPECT_THAT(texts(LogLevel::Error), ElementsAre("Device has been disconnected"));

    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    ASSERT_TRUE(capture_->startCapture());
    EXPECT_TRUE(capture_->isCapturing());
    feedAndWait(sampleBytes<float>({0.7f}), 1);
}

TEST_F(CaptureTest, RemovedEndpointRecoversOnceItIsBack) {
    startStreaming(floatMixFormat(48000, 1));
    ASSERT_TRUE(audio().removeEndpoint(L"mic"));
    audio().waitForNotifications();
    EXPECT_TRUE(log_.contains("Audio device disconnected"));
    EXPECT_FALSE(capture_->isCapturing());
    capture_->stopCapture();
    // A removed endpoint cannot be selected while it is gone.
    EXPECT_FALSE(capture_->selectDeviceById(L"mic"));

    addEndpoint(L"mic", L"Microphone", floatMixFormat(48000, 1));
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    ASSERT_TRUE(capture_->startCapture());
    feedAndWait(sampleBytes<float>({0.25f}), 1);
    EXPECT_THAT(collector_.samples(), ElementsAre(0.25f));
}

TEST_F(CaptureTest, LossBeforeStartRefusesTheStart) {
    addEndpoint(L"mic", L"Microphone");
    capture_ = createWASAPICapture();
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    // A loss seen before any start still marks the selected device, so the first start is refused.
    audio().notifyStateChanged(L"mic", DEVICE_STATE_UNPLUGGED);
    audio().waitForNotifications();
    EXPECT_FALSE(capture_->startCapture());
    EXPECT_THAT(texts(LogLevel::Error), ElementsAre("Device has been disconnected"));
    // Selecting the device again clears the loss.
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    EXPECT_TRUE(capture_->startCapture());
}

TEST_F(CaptureTest, LossReportBeforeAnySelectionIsIgnored) {
    addEndpoint(L"mic", L"Microphone");
    capture_ = createWASAPICapture();
    // With nothing selected, neither an empty id nor the endpoint's own id marks a loss.
    audio().notifyDeviceRemoved(L"");
    audio().notifyDeviceRemoved(L"mic");
    audio().waitForNotifications();
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    EXPECT_TRUE(capture_->startCapture());
    EXPECT_TRUE(capture_->isCapturing());
}

// --- concurrency ---

TEST_F(CaptureTest, ReplacedCallbackIsNeverCalledAgainWhilePacketsFlow) {
    startStreaming(floatMixFormat(48000, 1));
    // 48-sample packets flow from one thread and the buffer is drained from another while the
    // callbacks change here.
    constexpr int kPackets = 200;
    std::thread feeder([&] {
        for (int i = 0; i < kPackets; ++i) {
            audio().feedPacket(L"mic", sampleBytes(std::vector<float>(48, 0.5f)));
            audio().waitForDrain(L"mic", kAudioTimeout);
        }
    });
    std::thread reader([&] {
        std::vector<float> out;
        for (int i = 0; i < kPackets; ++i) {
            capture_->takeBufferedAudio(out);
        }
    });
    std::atomic<int> total{0};
    for (int round = 0; round < 50; ++round) {
        // The counters are shared with the callbacks, so a late call made after a replacement
        // would still be counted.
        auto calls = std::make_shared<std::atomic<int>>(0);
        capture_->setAudioCallback([calls, &total](const float*, size_t) {
            ++*calls;
            ++total;
        });
        const auto replaced = std::make_shared<std::atomic<int>>(0);
        capture_->setAudioCallback([replaced, &total](const float*, size_t) {
            ++*replaced;
            ++total;
        });
        // Once setAudioCallback returns, the callback it replaced is never called again, so the
        // count read here must not change.
        const int afterReplacement = *calls;
        capture_->setAudioCallback(collector_.callback());
        EXPECT_EQ(*calls, afterReplacement);
    }
    feeder.join();
    reader.join();
    capture_->stopCapture();
    // Each packet reaches at most one callback once, so all the counted calls together cannot
    // exceed the packets fed.
    EXPECT_LE(total.load(), kPackets);
}

TEST_F(CaptureTest, SelectionRacesWithLossReportsOfTheSameEndpoint) {
    addEndpoint(L"a", L"Alpha");
    addEndpoint(L"b", L"Beta");
    capture_ = createWASAPICapture();
    std::thread reporter([&] {
        for (int i = 0; i < 200; ++i) {
            // Removal notices alternate between the two endpoints while the main thread alternates
            // its selection between them.
            audio().notifyDeviceRemoved(i % 2 == 0 ? L"a" : L"b");
        }
    });
    for (int i = 0; i < 100; ++i) {
        // Each selection succeeds, and the current device is one of the two however the notices
        // interleave.
        ASSERT_TRUE(capture_->selectDeviceById(i % 2 == 0 ? L"a" : L"b"));
        const std::wstring id = capture_->getCurrentDevice().id;
        EXPECT_TRUE(id == L"a" || id == L"b");
    }
    reporter.join();
    // Pending notifications are handled before the capture is torn down.
    audio().waitForNotifications();
}

}  // namespace
}  // namespace korvel::audio
