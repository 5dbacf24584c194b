#pragma once
// The resident memory of this test process, as the system counts it.
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace tunnel::testing_support {

inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace tunnel::testing_support
