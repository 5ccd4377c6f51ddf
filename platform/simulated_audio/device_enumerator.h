// The COM face of the simulated endpoint set: the device enumerator, the endpoint collections,
// the devices and their property stores.
#pragma once

#include "platform/win_base.h"

namespace korvel::platform::simulation {

// What CoCreateInstance of CLSID_MMDeviceEnumerator makes.
HRESULT createDeviceEnumerator(REFIID iid, void** object);

}  // namespace korvel::platform::simulation
