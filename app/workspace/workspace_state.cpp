// The Workspace's own pieces: the names it gives out (numberings, upload tokens) from one
// random source, its upload contents, and its progress record read and stopped from outside.
#include "app/workspace/workspace_state.hpp"

#include <mutex>
#include <random>
#include <utility>

namespace tunnel {

namespace {

std::uint64_t random_bits() {
    static std::mutex lock;
    static std::mt19937_64 source = [] {
        std::random_device device;
        std::seed_seq seeds{device(), device(), device(), device()};
        return std::mt19937_64(seeds);
    }();
    std::lock_guard guard(lock);
    return source();
}

}  // namespace

upload_content::upload_content(std::string content)
    : owner(std::make_shared<const std::string>(std::move(content))), text(*owner) {}

progress_report calculation_progress_report(const Workspace& workspace) { return report_of(workspace.calculation); }

bool stop_calculation(Workspace& workspace, std::int64_t arrived_ns) {
    return request_stop(workspace.calculation, arrived_ns);
}

void numbering_changed(Workspace& workspace) { workspace.numbering = random_bits() >> 12; }

std::string new_upload_token() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (int half = 0; half < 2; ++half) {
        std::uint64_t bits = random_bits();
        for (int i = 0; i < 16; ++i, bits >>= 4) token += digits[bits & 15];
    }
    return token;
}

}  // namespace tunnel
