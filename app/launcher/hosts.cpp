// The Host names answered: the machine's own names, IP literals, localhost and the names allowed.
#include "app/launcher/hosts.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tunnel {

namespace {

// Decides whether a Host value names this server. machine_host_names and host_list bring names to
// one form, lower case without a trailing dot, and host_allowed does the same to the incoming
// name, so that a plain comparison is enough. Addresses are recognised by parsing and need no
// entry in the list.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view without_trailing_dot(std::string_view name) {
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return name;
}

bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

template <int family>
bool is_address(std::string_view text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two kinds; IPv4 fills four.
    unsigned char parsed[16];
    return inet_pton(family, std::string(text).c_str(), parsed) == 1;
}

}  // namespace

std::vector<std::string> machine_host_names() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is kept out of the call and stays zero, so the name is terminated even if it
    // was cut short.
    if (gethostname(name, sizeof name - 1) != 0 || !*name) return {};
    std::vector<std::string> names = {lower(without_trailing_dot(name))};
    const auto dot = names.front().find('.');
    if (dot != std::string::npos && dot > 0) names.push_back(names.front().substr(0, dot));
    return names;
}

std::vector<std::string> host_list(std::string_view text) {
    std::vector<std::string> names;
    std::string word;
    const auto flush = [&] {
        const std::string name = lower(without_trailing_dot(word));
        // Neighbouring separators, as in "a, b", give empty words, which are skipped here.
        if (!name.empty() && name != ".") names.push_back(name);
        word.clear();
    };
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') flush();
        else word += c;
    }
    // The last word has no separator after it to flush it.
    flush();
    return names;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& names) {
    if (host.starts_with('[')) {
        // IPv6 literals contain colons, so the brackets mark where the port begins: "[::1]:8080"
        // leaves ":8080" as the rest and "::1" as the address.
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
        return is_address<AF_INET6>(host.substr(1, close - 1));
    }
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        // An IPv6 address without brackets is refused here, since what follows its first colon is
        // no port; so is "localhost:" with an empty port.
        if (!is_port(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    if (is_address<AF_INET>(host)) return true;
    const std::string name = lower(without_trailing_dot(host));
    return name == "localhost" || std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace tunnel
