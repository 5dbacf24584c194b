#pragma once
// Which Host names the server answers for. A page from elsewhere that had its own name
// pointed at this machine (DNS rebinding) still sends its own name, and is refused.
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

// The names of this machine: its host name and, for a dotted one, its first label; lower case.
std::vector<std::string> machine_host_names();

// Host names written in a setting, separated by commas or white space; lower case, without
// a trailing dot.
std::vector<std::string> host_list(std::string_view text);

// True when a Host header value (a name or an address, with an optional port) is an IP
// literal, "localhost", or one of `names` (lower case), in any letter case.
bool host_allowed(std::string_view host, const std::vector<std::string>& names);

}  // namespace tunnel
