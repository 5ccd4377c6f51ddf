#include "tests/support/os/scoped_env.h"

#include <stdlib.h>

#include <utility>

#if defined(_WIN32)
#include "platform/win_stringapiset.h"
#endif

namespace korvel::testing {
namespace {

#if defined(_WIN32)
// The process environment holds UTF-16 text; the tests name variables and values in UTF-8.
std::wstring wide(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    return out;
}

std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

std::optional<std::string> read(const std::string& name) {
    const wchar_t* value = ::_wgetenv(wide(name).c_str());
    return value != nullptr ? std::optional<std::string>(narrow(value)) : std::nullopt;
}

// _wputenv_s changes the CRT's copy and the process environment that the Windows calls read; an
// empty value removes the variable, so an empty value cannot be set on Windows.
void write(const std::string& name, const std::optional<std::string>& value) {
    ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}
#else
std::optional<std::string> read(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void write(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)), saved_(read(name_)) {}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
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
    write(name_, value);
}

}  // namespace korvel::testing
