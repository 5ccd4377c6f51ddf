// Sets or removes an environment variable and puts the earlier value back at the end of scope.
#pragma once

#include <optional>
#include <string>

namespace korvel::testing {

class ScopedEnv {
  public:
    // Remembers the variable's value and leaves it as it is.
    explicit ScopedEnv(std::string name);
    // Remembers the value, then sets it to value, or removes it when value is empty.
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& value);
    void unset();

  private:
    void apply(const std::optional<std::string>& value);

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace korvel::testing
