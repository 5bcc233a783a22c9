// Time to answer a request from the asset map (lookup + Brotli decode + typing) against reading the
// same file from a warm disk cache, and the map's size against the plain dist/ folder.
//   cmake --build build --target bench_assets && build/bench/bench_assets
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assets.h"
#include "config.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each timed call adds its result's size into this volatile, so the compiler cannot drop a call
// whose result would otherwise go unused.
volatile std::size_t sink = 0;

// Reads the whole file in binary mode through a string stream; a file that cannot be opened yields
// an empty string rather than an error.
std::string read_plain(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Median over 15 batches of the time per call, in microseconds; each batch runs for about 20 ms.
template <class F>
double micros_per_call(F&& call) {
    // Doubles the batch (1, 2, 4, ...) until one batch takes over 20 ms, then reuses that count
    // for all 15 measured batches.
    int per_batch = 1;
    for (;;) {
        auto t0 = Clock::now();
        for (int i = 0; i < per_batch; ++i) call();
        if (Clock::now() - t0 > std::chrono::milliseconds(20)) break;
        per_batch *= 2;
    }
    std::vector<double> samples;
    for (int b = 0; b < 15; ++b) {
        auto t0 = Clock::now();
        for (int i = 0; i < per_batch; ++i) call();
        std::chrono::duration<double, std::micro> d = Clock::now() - t0;
        samples.push_back(d.count() / per_batch);
    }
    std::sort(samples.begin(), samples.end());
    // With 15 sorted samples this picks index 7, the middle one.
    return samples[samples.size() / 2];
}

}  // namespace

int main() {
    const fs::path dist = VELLOR_DIST_DIR;
    const auto& map = vellor::embedded_assets();
    struct Row {
        const char* label;
        const char* key;
    } rows[] = {
        {"studio page", "/vellor-filters/index.html"},
        {"512 px app icon (PNG)", "/assets/appicons/vellor-filters-512.png"},
        {"start page", "/index.html"},
    };
    std::printf("| file | plain bytes | stream bytes | map: serve_asset (us) | disk: read file (us) | map / disk |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const auto& row : rows) {
        auto stream = map.find(row.key);
        // A key absent from the map gets a row saying so and is not timed, since there is no
        // stream to serve.
        if (!stream) {
            std::printf("| %s | missing from the map | | | | |\n", row.label);
            continue;
        }
        // Drops the key's leading "/" so it joins below dist, e.g. "/index.html" becomes
        // dist/index.html.
        const fs::path file = dist / std::string(row.key).substr(1);
        // One untimed read first, so the disk column measures the cached file rather than the
        // device.
        read_plain(file);  // warm the cache
        double map_us = micros_per_call([&] { sink = sink + vellor::serve_asset(map, row.key, vellor::APP_ORIGIN).body.size(); });
        double disk_us = micros_per_call([&] { sink = sink + read_plain(file).size(); });
        std::printf("| %s (`%s`) | %zu | %zu | %.1f | %.1f | %.2f |\n", row.label, row.key,
                    static_cast<std::size_t>(fs::file_size(file)), stream->size(), map_us, disk_us, map_us / disk_us);
    }

    std::uintmax_t plain = 0;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file()) plain += e.file_size(), ++files;
    // Several keys can share one stream, so streams are told apart by data pointer and each
    // stream's bytes are added once, while every key's text is counted.
    std::vector<const std::uint8_t*> seen;
    std::size_t streams = 0, keys = 0;
    for (const auto& e : map.entries()) {
        keys += e.key.size();
        if (std::find(seen.begin(), seen.end(), e.stream.data()) != seen.end()) continue;
        seen.push_back(e.stream.data());
        streams += e.stream.size();
    }
    std::printf("\n| | files / keys | bytes |\n|---|---:|---:|\n");
    std::printf("| plain dist/ folder | %zu | %ju |\n", files, plain);
    std::printf("| asset map (%zu distinct streams + key texts) | %zu | %zu (%.1f %% of plain) |\n", map.distinct_streams(),
                map.size(), streams + keys, 100.0 * static_cast<double>(streams + keys) / static_cast<double>(plain));
    return 0;
}
