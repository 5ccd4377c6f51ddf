/*
 * Gives a path's narrow text, or its UTF-8 bytes when the native conversion throws.
 */
#include "common/path_text.h"

namespace korvel::common {

std::string pathText(const std::filesystem::path& path) {
    try {
        return path.string();
    } catch (const std::exception&) {
        const auto utf8 = path.u8string();
        return std::string(utf8.begin(), utf8.end());
    }
}

}  // namespace korvel::common
