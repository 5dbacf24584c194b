#pragma once
// Reports of failed requests on the console.
#include <exception>
#include <string>
#include <string_view>

namespace tunnel {

// One line about `failure`, raised while serving `method` `path`: the error's kind
// (its demangled type), its message and, for tunnel::error, where it arose.
std::string failure_report(std::string_view method, std::string_view path, std::exception_ptr failure);

// The message of `failure` as the page shows it: the report's message, on one line, without
// the place in the source ("the request failed" when it has none).
std::string failure_message(std::exception_ptr failure);

// Writes failure_report(...) to standard error as one line.
void report_failure(std::string_view method, std::string_view path, std::exception_ptr failure);

}  // namespace tunnel
