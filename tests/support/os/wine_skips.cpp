#include "tests/support/os/wine_skips.h"

#if defined(_WIN32)
#include "platform/win_base.h"
#endif

namespace korvel::testing {

bool runningUnderWine() {
#if defined(_WIN32)
    // Wine's ntdll exports its version; Windows' does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace korvel::testing
