// Free file names for downloads, claimed by creating the file: never the same name twice.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "downloads.h"

namespace fs = std::filesystem;
using namespace vellor::shell;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("vellor-downloads-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string claimed(const std::variant<fs::path, std::string>& r) {
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *err;
        return {};
    }
    return std::get<fs::path>(r).filename().string();
}

}  // namespace

TEST(DownloadNames, SuggestedNameThenNumberedOnesBesideIt) {
    TempDir dir;
    const struct {
        const char* suggested;
        const char* expected;
    } cases[] = {
        {"Beispielbild_Vellor-Filters_Blue-Flare.png", "Beispielbild_Vellor-Filters_Blue-Flare.png"},
        {"Beispielbild_Vellor-Filters_Blue-Flare.png", "Beispielbild_Vellor-Filters_Blue-Flare (1).png"},
        {"Beispielbild_Vellor-Filters_Blue-Flare.png", "Beispielbild_Vellor-Filters_Blue-Flare (2).png"},
        {"clip.tar.webm", "clip.tar.webm"},
        {"clip.tar.webm", "clip.tar (1).webm"},
        {"noext", "noext"},
        {"noext", "noext (1)"},
        {".hidden", ".hidden"},
        {".hidden", ".hidden (1)"},
        {"../../escape.png", "escape.png"},  // only the last part of a name
        {"", "download"},
    };
    for (const auto& c : cases) {
        auto r = claim_download_name(dir.path, c.suggested);
        EXPECT_EQ(claimed(r), c.expected) << c.suggested;
        if (auto* p = std::get_if<fs::path>(&r)) {
            EXPECT_EQ(p->parent_path(), dir.path);
            EXPECT_TRUE(fs::is_regular_file(*p));
            EXPECT_EQ(fs::file_size(*p), 0u);
        }
    }
}

TEST(DownloadNames, ExistingFilesAndFoldersAreNeverTaken) {
    TempDir dir;
    std::ofstream(dir.path / "a.png") << "first export";
    fs::create_directory(dir.path / "a (1).png");
    fs::create_symlink(dir.path / "nowhere", dir.path / "a (2).png");  // a dangling link is taken too
    EXPECT_EQ(claimed(claim_download_name(dir.path, "a.png")), "a (3).png");
    std::ifstream in(dir.path / "a.png");
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "first export");
    EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
}

TEST(DownloadNames, SavesStartedTogetherGetDifferentFiles) {
    TempDir dir;
    constexpr int kThreads = 16;
    constexpr int kEach = 8;
    std::vector<std::vector<std::string>> names(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < kThreads) std::this_thread::yield();  // start all claims at once
            for (int i = 0; i < kEach; ++i) names[t].push_back(claimed(claim_download_name(dir.path, "same.png")));
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (auto& list : names) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
    std::set<std::string> expected{"same.png"};
    for (int i = 1; i < kThreads * kEach; ++i) expected.insert("same (" + std::to_string(i) + ").png");
    EXPECT_EQ(all, expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), kThreads * kEach);
}

TEST(DownloadNames, AFolderThatCannotBeWrittenGivesTheSystemsText) {
    TempDir dir;
    auto r = claim_download_name(dir.path / "missing", "a.png");
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), (dir.path / "missing" / "a.png").string() + ": No such file or directory");
}
