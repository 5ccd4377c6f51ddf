// The narrow text of a path for messages.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::common {

// The path in the platform's narrow form. Where that form cannot show every character (a
// Windows code page), the UTF-8 form is used instead, so that a message can always be made.
std::string pathText(const std::filesystem::path& path);

}  // namespace korvel::common
