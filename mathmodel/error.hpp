#pragma once
// The one exception type of the system: a clear message and the place it arose.
#include <source_location>
#include <stdexcept>
#include <string>

namespace tunnel {

class error : public std::runtime_error {
public:
    explicit error(const std::string& message,
                   std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}

    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

}  // namespace tunnel
