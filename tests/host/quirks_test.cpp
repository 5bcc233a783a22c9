// Which GL renderers get the engine's GPU blocklist overridden: software rasterizers only. Which popups are
// refused. Which locale the program runs in.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qt/quirks.h"

namespace {

using vellor::shell::quirks::needs_ignore_gpu_blocklist;

struct RendererCase {
    const char* renderer;
    bool software;
};

// GL_RENDERER strings as drivers report them.
const RendererCase kRenderers[] = {
    {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
    {"LLVMPIPE (LLVM 11.0.1, 128 bits)", true},
    {"Gallium 0.4 on llvmpipe (LLVM 3.4, 128 bits)", true},
    {"softpipe", true},
    {"Gallium 0.4 on softpipe", true},
    {"Google SwiftShader", true},
    {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", true},
    {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
    {"Software Rasterizer", true},
    {"Mesa DRI swrast", true},
    {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
    {"Mesa DRI Intel(R) HD Graphics 4000 (IVB GT2)", false},
    {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
    {"AMD Radeon Graphics (renoir, LLVM 15.0.6, DRM 3.52, 6.1.0-13-amd64)", false},
    {"NVIDIA GeForce GTX 1080/PCIe/SSE2", false},
    {"NV134", false},
    {"virgl (Intel(R) UHD Graphics 630 (CFL GT2))", false},
    {"SVGA3D; build: RELEASE;  LLVM;", false},
    {"Mali-G52 (Panfrost)", false},
};

TEST(GpuBlocklistSwitch, OnlySoftwareRenderersOverrideTheBlocklist) {
    for (const RendererCase& c : kRenderers)
        EXPECT_EQ(needs_ignore_gpu_blocklist(std::string(c.renderer)), c.software) << c.renderer;
}

TEST(GpuBlocklistSwitch, NoRendererAtAllTakesTheSoftwarePath) {
    EXPECT_TRUE(needs_ignore_gpu_blocklist(std::nullopt));
    EXPECT_TRUE(needs_ignore_gpu_blocklist(std::string()));
}

}  // namespace

// New-window addresses that are refused because the engine crashes on them in a fresh popup.
TEST(JavascriptPopup, RefusesJavascriptAndTheEnginesBlockedStandIn) {
    using vellor::shell::quirks::is_javascript_popup;
    EXPECT_TRUE(is_javascript_popup("javascript:document.title=\"J\""));
    EXPECT_TRUE(is_javascript_popup("JavaScript:0"));
    EXPECT_TRUE(is_javascript_popup("about:blank#blocked"));
    EXPECT_FALSE(is_javascript_popup("about:blank"));
    EXPECT_FALSE(is_javascript_popup("about:blank#javascript:0"));
    EXPECT_FALSE(is_javascript_popup(""));
    EXPECT_FALSE(is_javascript_popup("javascript"));
    EXPECT_FALSE(is_javascript_popup("http://vellor.localhost/?javascript:0"));
    EXPECT_FALSE(is_javascript_popup("data:text/html,javascript:0"));
}

// The UTF-8 locale the program puts into its environment, from the locale variables it was started with.
namespace {

using vellor::shell::quirks::LocaleEnvironment;
using vellor::shell::quirks::utf8_locale_environment;
using Assignments = std::vector<std::pair<std::string, std::string>>;

// Installed locales and their character sets, as the C library names them on a machine with German.
const std::map<std::string, std::string> kWithGerman = {
    {"C", "ANSI_X3.4-1968"},       {"POSIX", "ANSI_X3.4-1968"},  {"C.UTF-8", "UTF-8"},
    {"C.utf8", "UTF-8"},           {"de_DE.UTF-8", "UTF-8"},     {"de_DE.utf8", "UTF-8"},
    {"de_DE", "ISO-8859-1"},       {"de_DE.ISO-8859-1", "ISO-8859-1"},
    {"de_DE@euro", "ISO-8859-15"}, {"sr_RS.UTF-8@latin", "UTF-8"}, {"sr_RS@latin", "UTF-8"},
    {"en_GB.UTF-8", "UTF-8"},
};
// A fresh container: C, POSIX and C.UTF-8 only.
const std::map<std::string, std::string> kBare = {
    {"C", "ANSI_X3.4-1968"}, {"POSIX", "ANSI_X3.4-1968"}, {"C.UTF-8", "UTF-8"}, {"C.utf8", "UTF-8"}};
// Latin-1 German, but no UTF-8 German.
const std::map<std::string, std::string> kLatin1German = {
    {"C", "ANSI_X3.4-1968"}, {"C.UTF-8", "UTF-8"}, {"de_DE", "ISO-8859-1"}, {"de_DE.ISO-8859-1", "ISO-8859-1"}};
// An old C library without C.UTF-8.
const std::map<std::string, std::string> kNoCUtf8 = {{"C", "ANSI_X3.4-1968"}, {"POSIX", "ANSI_X3.4-1968"}};

struct LocaleCase {
    const char* what;
    LocaleEnvironment env;
    const std::map<std::string, std::string>* installed;
    Assignments expected;
};

const LocaleCase kLocales[] = {
    {"nothing set", {}, &kBare, {{"LC_ALL", "C.UTF-8"}}},
    {"LANG empty", {{"LANG", ""}}, &kBare, {{"LC_ALL", "C.UTF-8"}}},
    {"LANG=C", {{"LANG", "C"}}, &kWithGerman, {{"LC_ALL", "C.UTF-8"}}},
    {"LANG=POSIX", {{"LANG", "POSIX"}}, &kWithGerman, {{"LC_ALL", "C.UTF-8"}}},
    {"LANG=C.UTF-8", {{"LANG", "C.UTF-8"}}, &kBare, {}},
    {"LANG=C.utf8", {{"LANG", "C.utf8"}}, &kBare, {}},
    {"German installed", {{"LANG", "de_DE.UTF-8"}}, &kWithGerman, {}},
    {"German not installed", {{"LANG", "de_DE.UTF-8"}}, &kBare, {{"LC_ALL", "C.UTF-8"}}},
    {"Latin-1 German, UTF-8 German installed", {{"LANG", "de_DE.ISO-8859-1"}}, &kWithGerman, {{"LC_ALL", "de_DE.UTF-8"}}},
    {"Latin-1 German without a codeset in its name", {{"LANG", "de_DE"}}, &kWithGerman, {{"LC_ALL", "de_DE.UTF-8"}}},
    {"Latin-1 German only", {{"LANG", "de_DE.ISO-8859-1"}}, &kLatin1German, {{"LC_ALL", "C.UTF-8"}}},
    {"LC_ALL=C over an installed German LANG", {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, &kWithGerman,
     {{"LC_ALL", "C.UTF-8"}}},
    {"LC_ALL German over LANG=C", {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "C"}}, &kWithGerman, {}},
    {"LC_ALL empty counts as unset", {{"LC_ALL", ""}, {"LANG", "de_DE.UTF-8"}}, &kWithGerman, {}},
    {"the euro modifier is a character set", {{"LANG", "de_DE@euro"}}, &kWithGerman, {{"LC_ALL", "de_DE.UTF-8"}}},
    {"a script modifier stays", {{"LANG", "sr_RS.ISO-8859-2@latin"}}, &kWithGerman, {{"LC_ALL", "sr_RS.UTF-8@latin"}}},
    {"a modifier with nothing installed", {{"LANG", "de_DE@euro"}}, &kBare, {{"LC_ALL", "C.UTF-8"}}},
    {"a path is no language", {{"LANG", "/tmp/de_DE"}}, &kWithGerman, {{"LC_ALL", "C.UTF-8"}}},
    {"LC_CTYPE=C under a UTF-8 LANG", {{"LANG", "C.UTF-8"}, {"LC_CTYPE", "C"}}, &kBare, {{"LC_ALL", "C.UTF-8"}}},
    // A category in a locale that is not installed makes setlocale(LC_ALL, "") fail as a whole.
    {"one category not installed", {{"LANG", "C.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}}, &kBare, {{"LC_ALL", "C.UTF-8"}}},
    // Only the character type must be UTF-8; other categories in another installed locale are fine.
    {"English messages under German", {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "C"}}, &kWithGerman, {}},
    // Repaired, categories set apart keep their language, each in UTF-8.
    {"categories set apart keep their language",
     {{"LANG", "de_DE.ISO-8859-1"}, {"LC_MESSAGES", "C"}, {"LC_TIME", "en_GB.UTF-8"}},
     &kWithGerman,
     {{"LC_CTYPE", "de_DE.UTF-8"}, {"LC_NUMERIC", "de_DE.UTF-8"}, {"LC_TIME", "en_GB.UTF-8"},
      {"LC_COLLATE", "de_DE.UTF-8"}, {"LC_MONETARY", "de_DE.UTF-8"}, {"LC_MESSAGES", "C.UTF-8"},
      {"LC_PAPER", "de_DE.UTF-8"}, {"LC_NAME", "de_DE.UTF-8"}, {"LC_ADDRESS", "de_DE.UTF-8"},
      {"LC_TELEPHONE", "de_DE.UTF-8"}, {"LC_MEASUREMENT", "de_DE.UTF-8"}, {"LC_IDENTIFICATION", "de_DE.UTF-8"}}},
    // LANGUAGE orders message languages only; it is neither read nor changed.
    {"LANGUAGE alone", {{"LANGUAGE", "de:en"}}, &kWithGerman, {{"LC_ALL", "C.UTF-8"}}},
    {"no C.UTF-8 to go to", {{"LANG", "de_DE.UTF-8"}}, &kNoCUtf8, {}},
};

TEST(Utf8Locale, EveryCategoryResolvesAndCharacterTypeIsUtf8) {
    for (const LocaleCase& c : kLocales) {
        const auto* installed = c.installed;
        auto codeset_of = [installed](const std::string& name) -> std::optional<std::string> {
            auto it = installed->find(name);
            if (it == installed->end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(utf8_locale_environment(c.env, codeset_of), c.expected) << c.what;
    }
}

// Whatever it sets resolves here: setting it again asks for nothing more.
TEST(Utf8Locale, WhatItSetsIsFinal) {
    for (const LocaleCase& c : kLocales) {
        auto codeset_of = [installed = c.installed](const std::string& name) -> std::optional<std::string> {
            auto it = installed->find(name);
            if (it == installed->end()) return std::nullopt;
            return it->second;
        };
        LocaleEnvironment env = c.env;
        for (const auto& [var, value] : utf8_locale_environment(env, codeset_of)) env[var] = value;
        if (c.installed != &kNoCUtf8) {
            EXPECT_EQ(utf8_locale_environment(env, codeset_of), Assignments{}) << c.what;
        }
    }
}

// The C library's own answers on this machine.
TEST(Utf8Locale, InstalledLocalesAsTheCLibrarySeesThem) {
    using vellor::shell::quirks::installed_locale_codeset;
    using vellor::shell::quirks::is_utf8_codeset;
    ASSERT_TRUE(installed_locale_codeset("C.UTF-8"));
    EXPECT_TRUE(is_utf8_codeset(*installed_locale_codeset("C.UTF-8")));
    ASSERT_TRUE(installed_locale_codeset("C"));
    EXPECT_FALSE(is_utf8_codeset(*installed_locale_codeset("C")));
    EXPECT_FALSE(installed_locale_codeset("xx_XX.UTF-8"));
    EXPECT_FALSE(installed_locale_codeset(""));
}

}  // namespace
