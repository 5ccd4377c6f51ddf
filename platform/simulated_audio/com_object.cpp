/*
 * Keeps the counter that every ComObject constructor and destructor adjusts, and copies wide
 * strings into COM task memory.
 */
#include "platform/simulated_audio/com_object.h"

#include <cstring>

#include "platform/win_combaseapi.h"

namespace korvel::platform::simulation {

std::atomic<std::size_t>& liveObjectCount() {
    static std::atomic<std::size_t> count{0};
    return count;
}

LPWSTR taskString(const std::wstring& text) {
    // The size includes the terminating null, which is copied too.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), bytes);
    }
    return copy;
}

}  // namespace korvel::platform::simulation
