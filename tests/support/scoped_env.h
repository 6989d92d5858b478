// Sets or unsets environment variables for one test and puts the old values back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    // std::nullopt unsets the variable.
    ScopedEnv(const std::string &name, const std::optional<std::string> &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    void set(const std::string &name, const std::optional<std::string> &value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace zelvane::test
