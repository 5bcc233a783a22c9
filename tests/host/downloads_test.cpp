// Free file names for downloads, claimed by creating the file: never the same name twice.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloads.h"

namespace fs = std::filesystem;
using namespace vellor::shell;

namespace {

// Per-test scratch folder named after the process id and the running test. It is removed before
// use in case an earlier run left one, and removed again on destruction. It must be built inside a
// running test, because it reads the current test's name.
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

// Unwraps a claim. A `ClaimError` is recorded as a test failure and yields an empty name, so the
// caller's comparison reports the mismatch instead of throwing on a wrong variant access.
std::string claimed(const std::variant<fs::path, ClaimError>& r) {
    if (auto* err = std::get_if<ClaimError>(&r)) {
        ADD_FAILURE() << err->text;
        return {};
    }
    return std::get<fs::path>(r).filename().string();
}

}  // namespace

// Rows claim in the same folder one after another, so each depends on the earlier ones: a second
// claim of a name finds the first and gets " (1)". The number goes before the last extension only
// ("clip.tar (1).webm"). A name starting with a dot counts as having no extension, folder parts
// are dropped, and an empty suggestion becomes "download".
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
        // A successful claim has created the file itself, empty and directly inside the folder;
        // that creation is what reserves the name.
        if (auto* p = std::get_if<fs::path>(&r)) {
            EXPECT_EQ(p->parent_path(), dir.path);
            EXPECT_TRUE(fs::is_regular_file(*p));
            EXPECT_EQ(fs::file_size(*p), 0u);
        }
    }
}

// A regular file, a folder and a dangling link each occupy their names, so the claim moves on to "
// (3)". The existing file keeps its content and the link's target is not created: the claim
// neither opens nor follows what is already there.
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

// 16 threads each claim "same.png" 8 times after a shared start. The 128 names must all differ and
// be exactly "same.png" plus "same (1)" through "same (127)", with 128 files on disk: no number
// skipped, no file handed out twice.
TEST(DownloadNames, SavesStartedTogetherGetDifferentFiles) {
    TempDir dir;
    constexpr int kThreads = 16;
    constexpr int kEach = 8;
    std::vector<std::vector<std::string>> names(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread counts itself in before waiting, so the spin below ends only when all 16
            // have arrived.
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

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// True when `s` is whole UTF-8: no sequence cut short or started in its middle.
bool whole_utf8(const std::string& s) {
    // The lead byte gives the length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx four.
    // Any other lead, such as a stray continuation byte, fails. Each following byte must be
    // 10xxxxxx, and a sequence running past the end fails.
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The expected names are spelled out for a 255-byte name limit, so another limit fails the
// assertion instead of giving misleading mismatches. Worked: 251 a's plus ".png" is exactly 255
// bytes and is kept whole. The numbered claim needs 4 more bytes for " (1)", so the base drops to
// 247 a's.
TEST(DownloadNames, NamesTooLongForTheFileSystemAreShortenedToFit) {
    TempDir dir;
    const std::size_t L = ::pathconf(dir.path.c_str(), _PC_NAME_MAX);
    ASSERT_EQ(L, 255u);  // the names below are written for 255 bytes
    const std::string a4(repeat("a", L - 4)), a8(repeat("a", L - 8));
    const struct {
        std::string suggested;
        std::string first;     // nothing of that name there yet
        std::string numbered;  // claimed again: the first is there now
        std::size_t spare = 0;
    } cases[] = {
        // ASCII with an extension: at the limit, just under it, one over, far over.
        {a4 + ".png", a4 + ".png", a8 + " (1).png"},
        {"b" + a4.substr(2) + ".png", "b" + a4.substr(2) + ".png", "b" + a8.substr(1) + " (1).png"},
        {"c" + a4 + ".png", "c" + a4.substr(1) + ".png", "c" + a8.substr(1) + " (1).png"},
        {repeat("d", 5000) + ".webm", repeat("d", L - 5) + ".webm", repeat("d", L - 9) + " (1).webm"},
        // Without an extension.
        {repeat("e", L), repeat("e", L), repeat("e", L - 4) + " (1)"},
        {repeat("f", L + 1), repeat("f", L), repeat("f", L - 4) + " (1)"},
        // Two-, three- and four-byte letters, never cut in the middle.
        {"g" + repeat("ä", (L - 5) / 2) + ".png", "g" + repeat("ä", (L - 5) / 2) + ".png", "g" + repeat("ä", 123) + " (1).png"},
        {repeat("ä", 200) + ".png", repeat("ä", 125) + ".png", repeat("ä", 123) + " (1).png"},
        {repeat("€", 100), repeat("€", 85), repeat("€", 83) + " (1)"},
        {repeat("😀", 70) + ".webm", repeat("😀", 62) + ".webm", repeat("😀", 61) + " (1).webm"},
        // An "extension" that leaves no room for the base: the name is cut as a whole.
        {"x." + repeat("e", 300), "x." + repeat("e", L - 2), "x." + repeat("e", L - 6) + " (1)"},
        // Room kept for a writer's temporary suffix (".download").
        {repeat("h", 300) + ".png", repeat("h", L - 13) + ".png", repeat("h", L - 17) + " (1).png", 9},
        // The studio's own export names stay within 238 bytes: never cut, numbered or not.
        {repeat("Ü", 104) + "_Vellor-Filters_Starburst.png", repeat("Ü", 104) + "_Vellor-Filters_Starburst.png",
         repeat("Ü", 104) + "_Vellor-Filters_Starburst (1).png", 9},
        {repeat("i", 209) + "_Vellor-Filters_Starburst.png", repeat("i", 209) + "_Vellor-Filters_Starburst.png",
         repeat("i", 209) + "_Vellor-Filters_Starburst (1).png", 9},
    };
    for (const auto& c : cases) {
        // Each suggestion is claimed twice: first while free, then with that file present, so the
        // second claim must be numbered and shortened further.
        for (const std::string& expected : {c.first, c.numbered}) {
            auto r = claim_download_name(dir.path, c.suggested, c.spare);
            const std::string name = claimed(r);
            EXPECT_EQ(name, expected) << c.suggested.size() << " bytes: " << c.suggested.substr(0, 12);
            // The name plus the room kept spare must fit the limit. Worked: with a spare of 9, 300
            // h's plus ".png" shrink to 242 h's, 246 bytes in all.
            EXPECT_LE(name.size(), L - c.spare);
            EXPECT_TRUE(whole_utf8(name)) << name;
            EXPECT_TRUE(fs::is_regular_file(dir.path / name)) << name;
        }
    }
}

// A failed claim reports the errno, the text "path: system message" and the name it tried.
TEST(DownloadNames, AFolderThatCannotBeWrittenGivesTheSystemsErrorAndText) {
    TempDir dir;
    std::ofstream(dir.path / "file") << "no folder";
    fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");
    // So deep that "a.png" still fits in the longest path the system takes and "a (1).png" no longer does:
    // with "a.png" there, the claim fails on the numbered name, which is the name to give.
    fs::path deep = dir.path;
    // `deep` is exactly PATH_MAX - 8 bytes long. With "/a.png" (6 bytes) and the terminating NUL
    // it fits PATH_MAX; with "/a (1).png" (10 bytes) it exceeds it by two.
    const std::size_t depth = PATH_MAX - 8;
    while (depth - deep.string().size() > 201) deep /= std::string(200, 'd');
    // One last component brings the length to exactly `depth`; the -1 leaves room for the
    // separator the append adds.
    deep /= std::string(depth - deep.string().size() - 1, 'e');
    ASSERT_EQ(deep.string().size(), depth);
    fs::create_directories(deep);
    std::ofstream(deep / "a.png") << "first export";
    ASSERT_TRUE(fs::is_regular_file(deep / "a.png"));
    const struct {
        fs::path folder;
        int code;
        const char* text;
        SaveFailure failure;
        const char* tried;
    } cases[] = {
        {dir.path / "missing", ENOENT, "No such file or directory", SaveFailure::FolderMissing, "a.png"},
        {dir.path / "dangling", ENOENT, "No such file or directory", SaveFailure::FolderMissing, "a.png"},
        {dir.path / "file", ENOTDIR, "Not a directory", SaveFailure::NotAFolder, "a.png"},
        {deep, ENAMETOOLONG, "File name too long", SaveFailure::NameTooLong, "a (1).png"},
    };
    // A missing folder and a link to nowhere both give ENOENT, and a file in place of the folder
    // gives ENOTDIR. The deep folder fails with ENAMETOOLONG only on the numbered name, because
    // "a.png" is already taken there.
    for (const auto& c : cases) {
        auto r = claim_download_name(c.folder, "a.png");
        ASSERT_TRUE(std::holds_alternative<ClaimError>(r)) << c.folder;
        const auto& err = std::get<ClaimError>(r);
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(err.text, (c.folder / c.tried).string() + ": " + c.text);
        EXPECT_EQ(err.name, c.tried);
        EXPECT_EQ(save_failure_from_errno(c.code), c.failure);
    }
    EXPECT_FALSE(fs::exists(dir.path / "nowhere"));  // a dangling link's target is never created
    // The failed claim left nothing in the deep folder beyond the "a.png" made beforehand.
    EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 1);
}

// Controls, direction marks and overrides, zero-width and other invisible format characters, line
// and paragraph separators, and tag characters each become one underscore. Bytes that are not
// UTF-8 become one underscore per byte. `clean_download_name` and a real claim must produce the
// same name.
TEST(DownloadNames, InvisibleAndControlCharactersBecomeUnderscores) {
    TempDir dir;
    const struct {
        std::string suggested;
        std::string expected;
    } cases[] = {
        {"Urlaub\nam See_Vellor-Filters_Starburst.png", "Urlaub_am See_Vellor-Filters_Starburst.png"},
        {"Bild\u202Egnp.exe.png", "Bild_gnp.exe.png"},  // right-to-left override: would show "…exe.png"
        {"a\tb\rc\x01" "d\x1F\x7F.png", "a_b_c_d__.png"},
        {"c1\u0085\u009F.png", "c1__.png"},
        {"marks\u200E\u200F\u202A\u202B\u202C\u202D.png", "marks______.png"},
        {"isolates\u2066\u2067\u2068\u2069.png", "isolates____.png"},
        {"zero\u200Bwidth\u200D\u2060\uFEFF\u00AD\u061C.png", "zero_width_____.png"},
        {"lines\u2028\u2029.png", "lines__.png"},
        {"tag\U000E0041\U000E007F.png", "tag__.png"},
        {"bad\xC3(\xFF\xC0\xAF\xED\xA0\x80.png", "bad_(______.png"},  // no UTF-8: one "_" a byte
        {"Grüße – 東京 😀.png", "Grüße – 東京 😀.png"},                  // visible letters stay
        {"\n.png", "_.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_download_name(c.suggested), c.expected);
        EXPECT_EQ(claimed(claim_download_name(dir.path, c.suggested)), c.expected);
        EXPECT_TRUE(fs::is_regular_file(dir.path / c.expected));
    }
}

// Failures about the folder name the folder, and a non-empty detail is appended in parentheses.
// ENOSPC, EACCES and EROFS map to their own kinds; any other code, such as EIO, maps to the
// general failure.
TEST(DownloadNames, FailuresAreToldInGermanWithTheFolderWhereItMatters) {
    const std::string folder = "/home/anna/Downloads";
    const struct {
        SaveFailure failure;
        const char* detail;
        std::string expected;
    } cases[] = {
        {SaveFailure::NoSpace, "", "Auf dem Laufwerk ist nicht genug Platz."},
        {SaveFailure::NoPermission, "", "Der Download-Ordner /home/anna/Downloads darf nicht beschrieben werden."},
        {SaveFailure::ReadOnly, "", "Der Download-Ordner /home/anna/Downloads ist schreibgeschützt."},
        {SaveFailure::FolderMissing, "", "Der Download-Ordner /home/anna/Downloads ist nicht vorhanden."},
        {SaveFailure::NotAFolder, "", "Der Download-Ordner /home/anna/Downloads ist kein Ordner."},
        {SaveFailure::Failed, "Input/output error", "Die Datei konnte nicht geschrieben werden (Input/output error)."},
        {SaveFailure::Failed, "", "Die Datei konnte nicht geschrieben werden."},
    };
    for (const auto& c : cases) EXPECT_EQ(save_failure_text(c.failure, folder, c.detail), c.expected);
    EXPECT_EQ(save_failure_from_errno(ENOSPC), SaveFailure::NoSpace);
    EXPECT_EQ(save_failure_from_errno(EACCES), SaveFailure::NoPermission);
    EXPECT_EQ(save_failure_from_errno(EROFS), SaveFailure::ReadOnly);
    EXPECT_EQ(save_failure_from_errno(EIO), SaveFailure::Failed);
    // A folder path of megabytes is cut in the message.
    EXPECT_LT(save_failure_text(SaveFailure::NotAFolder, std::string(1 << 20, 'x'), "").size(), 300u);
}

// The report is a script dispatching one "vellor-download" event. Its detail is a JSON text with
// the keys error, file and url in that order, written again as a JavaScript string literal, hence
// the double escaping.
TEST(DownloadNames, TheReportIsOneEventWithTheOutcomeAsJsonText) {
    EXPECT_EQ(download_report_script("blob:http://vellor.localhost/1", "a (1).png", ""),
              "window.dispatchEvent(new CustomEvent(\"vellor-download\", { detail: "
              "\"{\\\"error\\\":\\\"\\\",\\\"file\\\":\\\"a (1).png\\\",\\\"url\\\":"
              "\\\"blob:http://vellor.localhost/1\\\"}\" }));");
    // Quotes, backslashes and line breaks of a name stay inside the text; bytes that are no UTF-8 are replaced.
    const std::string s = download_report_script("u", "\"); alert(1); (\"\\\n\xFF", "x");
    // A name that tries to close the string and run code must not appear unescaped, and its
    // invalid byte must come out as U+FFFD.
    EXPECT_EQ(s.find("alert(1); (\""), std::string::npos);
    EXPECT_NE(s.find("\uFFFD"), std::string::npos) << s;
}
