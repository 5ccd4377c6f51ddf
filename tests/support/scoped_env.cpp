/*
 * Saves an environment variable's value at construction and restores it, or removes it, at
 * destruction. Setting, unsetting and restoring all go through apply.
 */
#include "tests/support/scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace korvel::testing {

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
    // An unset variable leaves saved_ empty, so the destructor removes it rather than setting it
    // to an empty string.
    if (const char* value = ::getenv(name_.c_str())) {
        saved_ = value;
    }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : ScopedEnv(std::move(name)) {
    apply(value);
}

ScopedEnv::~ScopedEnv() {
    apply(saved_);
}

void ScopedEnv::set(const std::string& value) {
    apply(value);
}

void ScopedEnv::unset() {
    apply(std::nullopt);
}

void ScopedEnv::apply(const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace korvel::testing
