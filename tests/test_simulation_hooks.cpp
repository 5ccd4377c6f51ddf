// The platform layer's hooks for a simulation, in a program that links the product libraries and
// no simulation: COM then knows no class at all, and the capture starts without an audio service.
#include "platform/posix/simulation_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "audio/audio_capture.h"
#include "platform/win_combaseapi.h"
#include "platform/win_mmdeviceapi.h"
#include "platform/win_synchapi.h"
#include "tests/support/os/log_capture.h"

namespace korvel::platform {
namespace {

// A class id used only by these tests; TearDown unregisters it after each test so a registration
// never outlives its test.
constexpr CLSID kTestClass = {
    0x6B1F0C2E, 0x3D4A, 0x4E5B, {0x9C, 0x8D, 0x7E, 0x6F, 0x50, 0x41, 0x32, 0x23}};

class SimulationHooksTest : public ::testing::Test {
  protected:
    // Each test runs inside a multithreaded apartment; the assertion needs S_OK, so the previous
    // test's TearDown must have uninitialised COM on this thread.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override {
        // A null factory removes the registration; this and clearing the observer keep hooks set
        // by one test from reaching the next.
        registerComClass(kTestClass, nullptr);
        setCallObserver(nullptr);
        CoUninitialize();
    }
};

TEST_F(SimulationHooksTest, WithoutASimulationNoClassIsRegistered) {
    // Seeded with a non-null value, its own address, so the check below proves the failed call
    // wrote null into the out pointer.
    void* object = &object;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(findComClass(CLSID_MMDeviceEnumerator), nullptr);
}

TEST_F(SimulationHooksTest, TheCaptureWithoutAnAudioServiceListsAndStartsNothing) {
    testing::LogCapture log;
    // Creating the capture itself still succeeds; the missing enumerator shows only in the log and
    // in every later call returning empty or false.
    const auto capture = audio::createWASAPICapture();
    ASSERT_NE(capture, nullptr);
    EXPECT_TRUE(log.contains("Failed to create device enumerator: -2147221164"));
    EXPECT_TRUE(capture->enumerateDevices().empty());
    EXPECT_FALSE(capture->selectDeviceById(L"mic"));
    EXPECT_FALSE(capture->startCapture());
    EXPECT_FALSE(capture->isCapturing());
}

// A class object standing in for whatever a simulation would make.
struct Probe : IUnknown {
    // The probe is a static object, so reference counts are fixed at one and nothing is ever
    // freed.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};
Probe gProbe;
std::atomic<int> gFactoryCalls{0};

// Counts every call it receives, then hands out the shared probe only for IID_IUnknown; any other
// interface id fails with E_NOINTERFACE.
HRESULT makeProbe(REFIID iid, void** object) {
    ++gFactoryCalls;
    if (!IsEqualGUID(iid, IID_IUnknown)) {
        return E_NOINTERFACE;
    }
    *object = static_cast<IUnknown*>(&gProbe);
    return S_OK;
}

TEST_F(SimulationHooksTest, ARegisteredClassIsMadeByItsFactoryUntilRemoved) {
    registerComClass(kTestClass, makeProbe);
    gFactoryCalls = 0;
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<IUnknown*>(&gProbe));
    // This request reaches the factory, which refuses IID_IMMDevice; the out pointer is reset to
    // null.
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IMMDevice, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(kTestClass, &gProbe, CLSCTX_ALL, IID_IUnknown, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(gFactoryCalls, 2) << "aggregation is refused before the factory is asked";

    registerComClass(kTestClass, nullptr);
    // After removal the same id fails like an unknown class, as in the first test.
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
}

std::atomic<int> gUninitializeCalls{0};

// Lets CoUninitialize through and counts it, and returns E_OUTOFMEMORY for every other observed
// call, which is how CreateEventA is made to fail.
HRESULT failEvents(ObservedCall call) {
    if (call == ObservedCall::CoUninitialize) {
        ++gUninitializeCalls;
        return S_OK;
    }
    return E_OUTOFMEMORY;
}

TEST_F(SimulationHooksTest, TheCallObserverCountsCoUninitializeAndCanFailCreateEventA) {
    setCallObserver(failEvents);
    gUninitializeCalls = 0;
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    // The observer's E_OUTOFMEMORY reaches the caller as the Win32 error ERROR_NOT_ENOUGH_MEMORY.
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // S_FALSE because SetUp already initialised COM on this thread; the paired CoUninitialize
    // below is the one call counted, while TearDown's runs after the observer is cleared.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(gUninitializeCalls, 1);

    setCallObserver(nullptr);
    // With the observer cleared a real event is created, and it must be closed to release the
    // handle.
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_NE(CloseHandle(event), FALSE);
}

}  // namespace
}  // namespace korvel::platform
