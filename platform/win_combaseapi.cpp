/*
 * Off Windows, this keeps COM apartments as a per-thread count of CoInitializeEx entries.
 * CoCreateInstance refuses a thread with no entry and creates only the enumerator class, from the
 * simulated endpoint set. Task memory is plain malloc and free.
 */
#include "platform/win_combaseapi.h"

#if !defined(_WIN32)

#include <cstdlib>

#include "platform/simulated_audio_endpoints.h"
#include "platform/win_mmdeviceapi.h"

namespace {

struct Apartment {
    std::size_t entries = 0;
    DWORD kind = COINIT_MULTITHREADED;
};

thread_local Apartment tlsApartment;

// COINIT_MULTITHREADED is zero, so the mask leaves either 0 or COINIT_APARTMENTTHREADED; other
// bits do not change the kind.
DWORD apartmentKind(DWORD coInit) {
    return coInit & COINIT_APARTMENTTHREADED;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
    if (reserved != nullptr) {
        return E_INVALIDARG;
    }
    Apartment& apartment = tlsApartment;
    if (apartment.entries == 0) {
        apartment.kind = apartmentKind(coInit);
        apartment.entries = 1;
        return S_OK;
    }
    if (apartment.kind != apartmentKind(coInit)) {
        return RPC_E_CHANGED_MODE;
    }
    ++apartment.entries;
    return S_FALSE;
}

void CoUninitialize() {
    // The simulation sees every call. An unmatched call leaves the count at zero instead of
    // wrapping.
    korvel::platform::simulatedAudioEndpoints().enterCall(
        korvel::platform::SimulatedCall::CoUninitialize, {});
    if (tlsApartment.entries > 0) {
        --tlsApartment.entries;
    }
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD, REFIID iid, LPVOID* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (tlsApartment.entries == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if (!IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) {
        return REGDB_E_CLASSNOTREG;
    }
    return korvel::platform::createSimulatedDeviceEnumerator(iid, object);
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
    // A zero-byte request still gets its own block, so null means only failure.
    return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(LPVOID block) {
    std::free(block);
}

namespace korvel::platform {

std::size_t comApartmentEntries() {
    return tlsApartment.entries;
}

}  // namespace korvel::platform

#endif  // !_WIN32
