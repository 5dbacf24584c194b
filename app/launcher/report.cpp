// Report lines of failed requests: one line each on the console, the message alone for the page.
#include "app/launcher/report.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

std::string demangled(const std::type_info* type) {
    // The runtime gives a null type when it cannot name what was thrown, and a null pointer must
    // not be dereferenced below.
    if (!type) return "unknown error";
    int status = 0;
    // The demangler allocates its result with malloc, so the owner must release it with free, not
    // delete.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                     &std::free);
    // A name that cannot be demangled is reported in its raw form rather than lost.
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// Control characters would break the report's one line.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and turn
    // into spaces. "a\r\nb" becomes "a  b", one space per character.
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return out;
}

}  // namespace

std::string failure_report(std::string_view method, std::string_view path, std::exception_ptr failure) {
    std::string kind = "unknown error";
    std::string message;
    std::string where;
    try {
        // Rethrowing is the way to reach the object behind the pointer, which must not be null.
        std::rethrow_exception(failure);
    } catch (const error& e) {
        // Gives the type actually thrown, even one derived from the caught type, and works only
        // inside a handler.
        kind = demangled(abi::__cxa_current_exception_type());
        message = e.what();
        const auto& at = e.where();
        where = std::string(at.file_name()) + ":" + std::to_string(at.line()) + " in " + at.function_name();
    } catch (const std::exception& e) {
        kind = demangled(abi::__cxa_current_exception_type());
        message = e.what();
    } catch (...) {
        kind = demangled(abi::__cxa_current_exception_type());
    }
    std::string line = "request failed: " + one_line(method) + " " + one_line(path) + ": " + kind;
    if (!message.empty()) line += ": " + one_line(message);
    if (!where.empty()) line += " (at " + one_line(where) + ")";
    return line;
}

std::string failure_message(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // An empty message leaves the try block and gets the fixed text below.
        if (*e.what()) return one_line(e.what());
    } catch (...) {
    }
    return "the request failed";
}

void report_failure(std::string_view method, std::string_view path, std::exception_ptr failure) {
    static std::mutex console;
    // Built before locking, so that threads wait only for each other's writes.
    const std::string line = failure_report(method, path, failure) + "\n";
    std::lock_guard guard(console);
    std::cerr << line << std::flush;
}

}  // namespace tunnel
