// Build-time generator: the asset map of a folder, or one file as bytes, as C++ source.
//   vellor-assetgen map   SYMBOL FOLDER OUT.cpp
//   vellor-assetgen bytes SYMBOL FILE   OUT.cpp   (a missing FILE gives no bytes)
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "asset_pack.h"

namespace {

void write_if_changed(const std::string& path, const std::string& text) {
    // Leaving an unchanged output alone keeps its timestamp, so nothing downstream recompiles.
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream old;
        old << in.rdbuf();
        if (old.str() == text) return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s map|bytes SYMBOL INPUT OUT.cpp\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], symbol = argv[2], input = argv[3], output = argv[4];
    try {
        if (mode == "map") {
            auto map = vellor::assetgen::pack_folder(input);
            std::uint64_t packed = 0;
            for (const auto& s : map.streams) packed += s.size();
            write_if_changed(output, vellor::assetgen::emit_map_source(map, symbol));
            std::printf("asset map %s: %zu keys, %zu streams, %llu bytes plain, %llu bytes compressed\n",
                        symbol.c_str(), map.keys.size(), map.streams.size(),
                        static_cast<unsigned long long>(map.plain_bytes), static_cast<unsigned long long>(packed));
        } else if (mode == "bytes") {
            std::string bytes;
            if (std::ifstream in{input, std::ios::binary}) {
                std::ostringstream buf;
                buf << in.rdbuf();
                bytes = buf.str();
            }
            write_if_changed(output, vellor::assetgen::emit_bytes_source(bytes, symbol));
        } else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellor-assetgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
