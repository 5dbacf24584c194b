// A table of tight clusters with random centres as CSV, for the benchmarks of whole updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tunnel::testing_support {

// `objects` rows "obj<i>" in `clusters` clusters (object i in cluster i mod clusters) of
// `indicators` values each, within ±0.02 of its cluster's centre, drawn in 0.1 to 0.9; the
// header names the indicators `prefix`0, `prefix`1, ...; a fixed tube of eps 0.1 finds about
// one pattern per cluster.
inline std::string clustered_csv(std::size_t objects, std::size_t indicators, std::size_t clusters,
                                 std::uint64_t seed, const std::string& prefix) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> centre(0.1, 0.9);
    std::uniform_real_distribution<double> noise(-0.02, 0.02);
    std::vector<std::vector<double>> centres(clusters, std::vector<double>(indicators));
    for (auto& c : centres) for (double& v : c) v = centre(random);
    std::string csv = "object";
    for (std::size_t j = 0; j < indicators; ++j) csv += "," + prefix + std::to_string(j);
    csv += '\n';
    char cell[32];
    for (std::size_t i = 0; i < objects; ++i) {
        csv += "obj" + std::to_string(i);
        for (double v : centres[i % clusters]) {
            std::snprintf(cell, sizeof cell, ",%.4f", v + noise(random));
            csv += cell;
        }
        csv += '\n';
    }
    return csv;
}

}  // namespace tunnel::testing_support
