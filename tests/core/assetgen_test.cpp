/*
 * Tests for the asset packer. pack_folder reads a real directory tree into slash-prefixed keys
 * that point at Brotli streams, and files with identical bytes point at one shared stream.
 * emit_map_source turns a PackedMap into C++ source, writing keys as byte-exact literals and
 * streams as hex byte lists. TempFolder gives each test its own directory on disk and removes it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asset_pack.h"
#include "assets.h"

namespace vellor {
namespace {

namespace fs = std::filesystem;

// The directory name joins the run's random seed and the test name, so separate tests and runs use
// separate folders. Any leftover from an earlier run is removed first, so it cannot add stray
// keys.
struct TempFolder {
    fs::path root;
    TempFolder() {
        root = fs::temp_directory_path() /
               ("vellor-assetgen-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    // Runs even when an EXPECT fails, so the tree does not outlive the test.
    ~TempFolder() { fs::remove_all(root); }
    // Creates the parent directories first, so a nested path such as "a/b/c.js" can be written
    // directly. Binary mode writes the bytes unchanged.
    void write(const std::string& rel, const std::string& bytes) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
};

TEST(PackFolder, KeysStreamsAndSharing) {
    TempFolder t;
    const std::string icon(3000, '\x7F');
    t.write("index.html", "<!doctype html>\n");
    t.write("a/b/c.js", "var c;\n");
    t.write("icons/x.png", icon);
    t.write("icons/y.png", icon);
    t.write("other/z.png", icon);
    t.write("empty.txt", "");
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    t.write("bytes.bin", binary);

    auto packed = assetgen::pack_folder(t.root);
    std::vector<std::string> keys;
    // Keys come back in byte order: "/a/b/c.js" sorts before "/bytes.bin". That puts the three
    // icon copies at indices 3, 4 and 6.
    for (const auto& [key, index] : packed.keys) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"/a/b/c.js", "/bytes.bin", "/empty.txt", "/icons/x.png", "/icons/y.png",
                                              "/index.html", "/other/z.png"}));
    // Seven files but only five streams, because the three files holding `icon` share one stream.
    EXPECT_EQ(packed.streams.size(), 5u);
    // plain_bytes counts every file, duplicates included: 16 for the HTML, 7 for the script, 3 ×
    // 3000 for the icons, 0 for the empty file and 256 for the binary file.
    EXPECT_EQ(packed.plain_bytes, 16u + 7u + 3 * icon.size() + 256u);
    EXPECT_EQ(packed.keys[3].second, packed.keys[4].second);
    EXPECT_EQ(packed.keys[3].second, packed.keys[6].second);

    // plain(k) decompresses the stream that the k-th sorted key refers to.
    auto plain = [&](std::size_t k) { return brotli_decompress(packed.streams[packed.keys[k].second]); };
    EXPECT_EQ(plain(0), "var c;\n");
    EXPECT_EQ(plain(1), binary);
    EXPECT_EQ(plain(2), "");
    EXPECT_EQ(plain(3), icon);
    EXPECT_EQ(plain(5), "<!doctype html>\n");
    // 3000 identical bytes must shrink to fewer than 100.
    EXPECT_LT(packed.streams[packed.keys[3].second].size(), 100u);  // really compressed
}

TEST(PackFolder, MissingFolderIsAnError) {
    // A root that does not exist throws rather than producing an empty map.
    EXPECT_THROW(assetgen::pack_folder("/nonexistent/vellor/folder"), std::runtime_error);
}

TEST(EmitSource, KeysAreQuotedByteForByte) {
    assetgen::PackedMap m;
    m.streams.push_back({1, 2, 3});
    // The key holds a quote, a backslash, a '?' and two non-ASCII bytes. The expected output shows
    // each of these as a three-digit octal escape, while ordinary characters stay as they are.
    m.keys.push_back({"/a \"q\"\\?\xC3\xBC.txt", 0});
    auto src = assetgen::emit_map_source(m, "demo");
    EXPECT_NE(src.find(R"("/a \042q\042\134\077\303\274.txt")"), std::string::npos) << src;
    // The emitted source names the span after the given argument and sizes it by the number of
    // keys.
    EXPECT_NE(src.find("const std::span<const AssetEntry> demo{entries, 1};"), std::string::npos);
    EXPECT_NE(src.find("0x01,0x02,0x03,"), std::string::npos);
}

}  // namespace
}  // namespace vellor
