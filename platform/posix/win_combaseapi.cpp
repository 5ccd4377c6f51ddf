/*
 * Tracks COM initialisation per thread as a nesting count plus the apartment kind chosen by the
 * first CoInitializeEx. CoCreateInstance refuses to run while that count is zero. CoTaskMemAlloc
 * and CoTaskMemFree wrap malloc and free, so blocks from one must go back to the other.
 */
#include "platform/win_combaseapi.h"

#include <cstdlib>

#include "platform/posix/simulation_hooks.h"

namespace {

struct Apartment {
    std::size_t entries = 0;
    DWORD kind = COINIT_MULTITHREADED;
};

thread_local Apartment tlsApartment;

DWORD apartmentKind(DWORD coInit) {
    // Only the apartment-threaded bit decides the kind, so other flag bits never cause
    // RPC_E_CHANGED_MODE.
    return coInit & COINIT_APARTMENTTHREADED;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
    if (reserved != nullptr) {
        return E_INVALIDARG;
    }
    Apartment& apartment = tlsApartment;
    // Once the count drops back to zero, the next call starts afresh and may choose a different
    // kind.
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
    korvel::platform::observeCall(korvel::platform::ObservedCall::CoUninitialize);
    // Unmatched extra calls leave the count at zero rather than wrapping it.
    if (tlsApartment.entries > 0) {
        --tlsApartment.entries;
    }
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD, REFIID iid, LPVOID* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // The out pointer is already cleared, so every failure below leaves it null.
    if (tlsApartment.entries == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    const korvel::platform::ComClassFactory factory = korvel::platform::findComClass(clsid);
    return factory != nullptr ? factory(iid, object) : REGDB_E_CLASSNOTREG;
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
    // A zero size still requests one byte, avoiding the null result malloc(0) may give.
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
