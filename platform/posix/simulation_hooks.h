// How a simulation linked into the process stands in for the Windows services that have no POSIX
// counterpart: it registers the COM classes that CoCreateInstance can then make, and observes the
// calls that its tests count or make fail. The platform layer itself knows no class, so without a
// simulation CoCreateInstance answers REGDB_E_CLASSNOTREG, and every observed call just proceeds.
#pragma once

#include "platform/win_base.h"

namespace korvel::platform {

// Makes an object of the class and hands out its iid interface, as IClassFactory would.
using ComClassFactory = HRESULT (*)(REFIID iid, void** object);

// Registers or, with a null factory, removes the class. Thread-safe; a simulation registers
// during static initialisation, before any thread of the program starts.
void registerComClass(REFCLSID clsid, ComClassFactory factory);
// Null when no class of that id is registered.
ComClassFactory findComClass(REFCLSID clsid);

enum class ObservedCall {
    CoUninitialize,  // counted only: it cannot fail
    CreateEventA,
};

// Gives the status the call must fail with, or S_OK.
using CallObserver = HRESULT (*)(ObservedCall call);

// Replaces the observer (null: none). Thread-safe.
void setCallObserver(CallObserver observer);
// For the platform layer: S_OK when no observer is set.
HRESULT observeCall(ObservedCall call);

}  // namespace korvel::platform
