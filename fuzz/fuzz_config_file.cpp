// Arbitrary bytes as config.json: parsed the way loading parses them, read into a default record
// and validated. Whatever the file held, the record must be writable and read back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/app_config.h"
#include "driver/config/config_storage.h"
#include "driver/config/config_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvel::core::AppConfig;
    const std::string content(reinterpret_cast<const char*>(data), size);
    const auto object = korvel::driver::parseConfigObject(content);
    if (!object) {
        return 0;
    }
    AppConfig cfg;
    object->get_to(cfg);
    (void)korvel::driver::validateSettings(cfg);

    std::string error;
    const auto text = korvel::core::configText(cfg, error);
    if (!text) {
        std::abort();  // parsed strings are valid UTF-8, so the record can always be written
    }
    // A non-finite sensitivity is written as null; every other field survives exactly.
    if (std::isfinite(cfg.detection.sensitivity)) {
        const auto written = korvel::driver::parseConfigObject(*text);
        AppConfig reread;
        if (!written || !(written->get_to(reread) == cfg)) {
            std::abort();
        }
    }
    return 0;
}
