// The Core Audio service off Windows: a simulated set of capture endpoints in this process,
// served through the real interfaces (CoCreateInstance of CLSID_MMDeviceEnumerator, then
// IMMDeviceEnumerator, IMMDevice, IPropertyStore, IAudioClient, IAudioCaptureClient and
// IMMNotificationClient), and driven by tests and demos through simulatedAudioEndpoints().
// Linking it (the korvel_simulated_audio target) registers the enumerator class with the platform
// layer before main runs; the product libraries never link it.
//
// Endpoints. addEndpoint appends a capture endpoint with an id, a friendly name (or a missing
// or non-text name property), a mix format and a state; the collection order of
// EnumAudioEndpoints is the order of addition. setDefaultEndpoint names the default console
// capture endpoint. GetDevice finds an endpoint by id in any state; Activate and the stream
// calls need it present and active, else they fail with AUDCLNT_E_DEVICE_INVALIDATED.
//
// Streams. IAudioClient::Initialize accepts exactly the endpoint's mix format in shared mode;
// its buffer holds the requested duration of frames. feedPacket queues one packet (whole
// frames in the mix format, with buffer flags such as AUDCLNT_BUFFERFLAGS_SILENT) into every
// started stream of the endpoint and signals the stream's event, as the audio engine does when
// data is ready; a packet that would overflow a stream's buffer is dropped for that stream.
// invalidateStreams makes every later packet call of the endpoint's streams fail with
// AUDCLNT_E_DEVICE_INVALIDATED and signals their events so that their readers look.
//
// Failures. failCall makes a named call return a chosen status, always or a number of times,
// for every endpoint or only for calls that concern one endpoint (Item and GetDefaultAudio-
// Endpoint concern the endpoint they would return). CreateEventA fails by returning null.
//
// Notifications. Adding, removing, a state change and a new default are reported to the
// registered IMMNotificationClient objects from a thread of the simulation, in order;
// notifyDeviceRemoved and notifyStateChanged report without changing the set. Removing an
// endpoint, or a state other than active, also invalidates its streams. Registration holds a
// reference to the client; UnregisterEndpointNotificationCallback waits for a delivery to that
// client that is under way, then releases it, so nothing calls a client after it returns.
// waitForNotifications blocks until everything reported so far has been delivered.
//
// Playback. playWavFile plays a WAV file (PCM 16-, 24- or 32-bit, or 32-bit float, plain or
// extensible, any channel count) into an endpoint in real time, one packet per 10 ms. The
// file's format must be the endpoint's mix format (mixFormatOfWavFile gives it); packets that
// find no started stream are lost, as sound is that nobody records.
//
// Every call is thread-safe. reset() empties the set between tests; it leaves registrations
// and live objects alone, which belong to whoever created them. Releasing an enumerator ends
// the registrations made through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/simulated_audio/mix_format.h"
#include "platform/win_base.h"
#include "platform/win_mmdeviceapi.h"
#include "platform/win_mmreg.h"

namespace korvel::platform {

enum class NameProperty {
    Text,     // VT_LPWSTR holding the name
    Missing,  // VT_EMPTY
    NotText,  // VT_UI4
};

struct SimulatedEndpoint {
    std::wstring id{};
    std::wstring name{};
    NameProperty nameProperty = NameProperty::Text;
    MixFormat mixFormat = floatMixFormat(48000, 2);
    DWORD state = DEVICE_STATE_ACTIVE;
};

// The calls that failCall can make fail.
enum class SimulatedCall {
    CoCreateInstance,
    EnumAudioEndpoints,
    GetCount,
    Item,
    GetDefaultAudioEndpoint,
    GetDevice,
    RegisterEndpointNotificationCallback,
    GetId,
    OpenPropertyStore,
    GetValue,
    Activate,
    GetMixFormat,
    Initialize,
    SetEventHandle,
    GetService,
    Start,
    Stop,
    GetNextPacketSize,
    GetBuffer,
    ReleaseBuffer,
    CreateEventA,
    CoUninitialize,  // counted only, as it cannot fail
};

// A WAV file being played into an endpoint; destroying it stops the playback.
class SimulatedPlayback {
  public:
    virtual ~SimulatedPlayback() = default;
    // Returns once every packet of the file has been fed (or the playback was stopped).
    virtual void wait() = 0;
    // Packets that reached at least one started stream, and packets that reached none.
    virtual std::size_t packetsDelivered() const = 0;
    virtual std::size_t packetsLost() const = 0;
};

// The control surface; its state is the process's one simulated audio service.
class SimulatedAudioEndpoints {
  public:
    // Waits for pending notifications, then removes every endpoint, the default, the failures
    // and the call counts.
    void reset();

    // False for an empty or known id, or a mix format whose size is not sizeof(WAVEFORMATEX)
    // plus its cbSize.
    bool addEndpoint(const SimulatedEndpoint& endpoint);
    bool removeEndpoint(const std::wstring& id);
    bool setEndpointState(const std::wstring& id, DWORD state);
    // An empty id means no default; removing the default endpoint also clears it.
    void setDefaultEndpoint(const std::wstring& id);

    // times 0 fails until clearFailures; an empty endpoint id fails the call for every endpoint.
    void failCall(SimulatedCall call, HRESULT status, const std::wstring& endpointId = {},
                  unsigned times = 0);
    void clearFailures();
    // How often the call was made since the last reset, failed calls included.
    std::size_t callCount(SimulatedCall call) const;
    // Waits until the call has been made count times; false on time-out.
    bool waitForCallCount(SimulatedCall call, std::size_t count, std::chrono::milliseconds timeout);

    // Frames must be a non-empty whole number of the mix format's blocks. True when at least
    // one started stream took the packet.
    bool feedPacket(const std::wstring& id, std::span<const BYTE> frames, DWORD flags = 0);
    // Packets fed since the endpoint was added that a started stream had no room for: a reader
    // that fell a whole buffer behind, counted once per stream.
    std::size_t packetsWithoutRoom(const std::wstring& id) const;
    // True when the endpoint had a stream to invalidate.
    bool invalidateStreams(const std::wstring& id);
    // Streams of the endpoint that are started and not invalidated.
    std::size_t startedStreams(const std::wstring& id) const;
    // Waits until the reader of every started stream of the endpoint has released each packet
    // fed so far; false on time-out.
    bool waitForDrain(const std::wstring& id, std::chrono::milliseconds timeout);

    void notifyDeviceRemoved(const std::wstring& id);
    void notifyStateChanged(const std::wstring& id, DWORD state);
    void waitForNotifications();
    std::size_t registeredClients() const;

    // Null, with the reason in error, when the file cannot be read or does not match the
    // endpoint's mix format.
    std::unique_ptr<SimulatedPlayback> playWavFile(const std::wstring& id,
                                                   const std::filesystem::path& path,
                                                   std::string& error);

    // Simulated COM objects alive in the process (enumerators, devices, clients, ...).
    std::size_t liveObjects() const;
};

SimulatedAudioEndpoints& simulatedAudioEndpoints();

// The mix format of the endpoint that a WAV file plays into unchanged; empty with the reason in
// error when the file is not a supported WAV file.
std::optional<MixFormat> mixFormatOfWavFile(const std::filesystem::path& path, std::string& error);

}  // namespace korvel::platform
