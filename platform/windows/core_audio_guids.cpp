// The Core Audio class, interface and property ids that the capture uses, defined once for the
// program: MinGW's headers only declare them, and no import library holds them.
#include <initguid.h>

#include "platform/win_audioclient.h"
#include "platform/win_mmdeviceapi.h"
#include "platform/win_propsys.h"
