#pragma once
// Everything about Qt WebEngine 6.4 (Chromium 102) on Linux that the shell works around, in one place.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

namespace vellor::shell::quirks {

// Chromium switches; they reach the engine only after "--webEngineArgs" in the argv given to
// QApplication.
inline std::vector<std::string> engine_switches(const std::string& app_host, std::uint16_t port) {
    std::vector<std::string> s;
    // The app origin is plain http on a .localhost name, served by our loopback server. A custom scheme
    // handler cannot serve "http", and an interceptor redirect would change the origin, so the name is
    // mapped to the server's port; the origin keeps no port and stays the same across runs.
    s.push_back("--host-resolver-rules=MAP " + app_host + " 127.0.0.1:" + std::to_string(port));
    // Chromium refuses to start as root unless its sandbox is off. Only affects root.
    if (::geteuid() == 0) s.push_back("--no-sandbox");
    return s;
}

// Under a window manager, showMaximized() issued before the first load is sometimes lost: the window
// is maximized once more after the first page has loaded, unless the user changed it meanwhile.
inline constexpr bool REAPPLY_MAXIMIZED_AFTER_FIRST_LOAD = true;

// Ctrl + mouse wheel zooms the page by default and the engine has no switch for it: the shell swallows
// those wheel events. (Ctrl + plus/minus does not zoom in Qt WebEngine.)
inline constexpr bool SWALLOW_CTRL_WHEEL = true;

// --- GL renderer and the GPU blocklist ---------------------------------------------------------------
// Software GL (llvmpipe, softpipe, SwiftShader: machines without a GPU driver) is on Chromium's
// blocklist, which turns WebGL off and with it the whole studio. A real GPU's driver on that list is
// there because it crashes or draws wrongly, so the list is only overridden for software renderers.
// The renderer is read before the engine starts, on Qt's own GL (the one the engine draws with), right
// after QApplication exists: Qt has made its global share context by then (driver loaded), so the
// probe makes that context current on an offscreen surface, reads GL_RENDERER and releases it.
// Measured with std::chrono around the probe, Debian 12 under Xvfb, Mesa llvmpipe, 8 cores at a load
// average of 11-17: 1.3-3.7 ms (the program's own log: 1.3-1.6 ms). A fresh context of our own instead
// took 8-95 ms, so it is only the fallback when Qt has no share context. Without any GL (Qt's xcb
// GL integration off) Qt WebEngine cannot draw at all, or with Qt Quick's software backend runs
// without a GPU and WebGL stays off whatever the switch says: the switch is harmless there.
inline constexpr const char* IGNORE_GPU_BLOCKLIST = "--ignore-gpu-blocklist";

// Renderer strings that name a software rasterizer. Matched case-insensitively anywhere in the
// string: "llvmpipe (LLVM 15.0.6, 256 bits)", "Gallium 0.4 on softpipe", "Google SwiftShader",
// "zink (llvmpipe ...)". Hardware drivers built on LLVM ("AMD Radeon ... LLVM 15.0.6") do not match.
inline bool is_software_renderer(std::string_view renderer) {
    static constexpr std::string_view software[] = {"llvmpipe", "softpipe", "swiftshader", "swrast",
                                                    "software rasterizer"};
    std::string lower(renderer);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view name : software)
        if (lower.find(name) != std::string::npos) return true;
    return false;
}

// Whether the engine gets IGNORE_GPU_BLOCKLIST. No renderer (no GL context could be made at all) takes
// the software path: the studio needs WebGL, no GPU driver is loaded that the override could expose,
// and an engine that finds a software GL of its own would otherwise have it blocklisted.
inline bool needs_ignore_gpu_blocklist(const std::optional<std::string>& renderer) {
    return !renderer || renderer->empty() || is_software_renderer(*renderer);
}

// After a quick run of size changes (a resize to the minimum followed by a maximize, restores, all the more
// under load) the engine now and then keeps the page at an earlier size: the web view and the engine's
// render widget inside it have the new size, but the page's viewport (innerWidth/innerHeight) stays
// where it was until the next size change reaches it. Once the window has been still for a moment the
// shell compares the page's viewport with the view and, while they differ, hides and shows the page: the
// engine sends one size update at a time and waits for the page's answer, which now and then never comes;
// hiding the page clears that wait (re-sending the size alone does not). Can go once the engine passes
// every size change on to the page: drop the switch and run the window test's resize and maximize cycles
// under load.
inline constexpr bool RESEND_VIEW_SIZE_TO_PAGE = true;
inline constexpr int VIEW_SIZE_SETTLE_MS = 250;  // quiet time after the last size or state change
inline constexpr int VIEW_SIZE_MAX_RESENDS = 8;  // per run of changes, a re-send every settle period

// A popup whose first document is still the engine's initial empty one crashed the whole program
// (SIGSEGV on the main thread, inside the engine) as soon as anything painted into that document while
// the window was shown: a javascript: address replacing it with its result (window.open('javascript:"x"'),
// or w.location = 'javascript:"x"' on an about:blank popup), and just as well a document.write or an
// innerHTML from the opener. After that first paint the engine records the colour scheme of the new
// document (its Power.DarkMode histograms) and reads the web preferences of the new window's contents,
// which are still null: the engine makes them on a first real navigation, and an about:blank popup
// never has one. A popup not yet shown with a size and the main window are not affected. Re-applying
// the page's settings afterwards does not help (by all signs Qt hands a page's settings on to the engine
// only once the engine has computed preferences for that page). Giving the popup's page engine contents
// of its own first (any script call makes them, with their preferences) does: the adopted window then
// has preferences, as a real navigation would have given it. Measured: 22-26 ms on the main thread per
// popup and one extra renderer process for the page's own contents, ended again within the 4 s sampled
// (Debian 12, Xvfb, 8 cores, load average 0.5-0.7). Can go once the engine makes a new window's
// preferences with the window: drop the switch and run the popup window test's cases that write into
// an about:blank popup.
inline constexpr bool MAKE_POPUP_CONTENTS_BEFORE_ADOPTING = true;

// Popups asked for with a javascript: address are refused: the engine hands such a request on as
// "about:blank#blocked", its stand-in for an address it does not pass on, so the script's result
// could not be shown anyway (and, without MAKE_POPUP_CONTENTS_BEFORE_ADOPTING, it crashed the
// program). An empty window.open('') or window.open() gives that stand-in as well: those are refused
// with it. Can go once the engine passes the javascript: address on.
inline constexpr bool REFUSE_JAVASCRIPT_POPUPS = true;

inline bool is_javascript_popup(std::string_view requested) {
    std::string scheme;
    for (char c : requested.substr(0, requested.find(':')))
        scheme += char(std::tolower(static_cast<unsigned char>(c)));
    return requested == "about:blank#blocked" ||
           (requested.find(':') != std::string_view::npos && scheme == "javascript");
}

// --- The C library's locale ---------------------------------------------------------------------------
// The engine turns file names into text through the C library's locale. Where that is ASCII (LANG unset,
// "C", "POSIX") or cannot be set at all (a locale that is not installed, which makes setlocale(LC_ALL, "")
// fail as a whole and leaves "C"), a file named "Ärger.png" chosen in the file input does not open at all
// and a dropped one gives the picture error. The engine's helper processes take their locale from the
// environment, so before Qt starts the shell puts a UTF-8 locale there, keeping the user's language where
// its UTF-8 locale is installed, and sets it for itself. The program has no environment of its own: these
// variables are read and changed for the engine only, and only where the locale it was given cannot serve.
// Can go once the engine converts file names as UTF-8 whatever the locale: drop the call and run the
// window test that opens and exports names with umlauts under LANG unset, "C" and a locale that is not
// installed.
inline constexpr const char* LOCALE_CATEGORIES[] = {
    "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES",
    "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

// The locale variables that are set (LC_ALL, LANG and those of LOCALE_CATEGORIES), by name.
using LocaleEnvironment = std::map<std::string, std::string>;
// The character set of an installed locale ("UTF-8", "ISO-8859-1", "ANSI_X3.4-1968"), or nothing for a
// name that is not installed.
using LocaleCodeset = std::function<std::optional<std::string>(const std::string&)>;

inline bool is_utf8_codeset(std::string_view codeset) {
    std::string plain;
    for (char c : codeset)
        if (c != '-' && c != '_') plain += char(std::toupper(static_cast<unsigned char>(c)));
    return plain == "UTF8";
}

// The locale a category resolves to, as the C library does it: LC_ALL, then the category's own
// variable, then LANG, the first that is set and not empty; "C" without any.
inline std::string resolved_locale(const LocaleEnvironment& env, const std::string& category) {
    for (const std::string& var : {std::string("LC_ALL"), category, std::string("LANG")}) {
        auto it = env.find(var);
        if (it != env.end() && !it->second.empty()) return it->second;
    }
    return "C";
}

// The UTF-8 locale for `name`: itself when it is one and installed, the same language and territory
// with ".UTF-8" (with the name's modifier, then without it: "de_DE@euro" is a character set choice,
// "sr_RS@latin" a script) when that is installed, else "C.UTF-8".
inline std::string utf8_locale_for(const std::string& name, const LocaleCodeset& codeset_of) {
    const std::string fallback = "C.UTF-8";
    if (auto codeset = codeset_of(name); codeset && is_utf8_codeset(*codeset)) return name;
    const std::size_t at = name.find('@');
    const std::string modifier = at == std::string::npos ? "" : name.substr(at);
    const std::string base = name.substr(0, std::min(name.find('.'), at));
    if (base.empty() || base == "C" || base == "POSIX" || base.find('/') != std::string::npos) return fallback;
    std::vector<std::string> candidates = {base + ".UTF-8" + modifier};
    if (!modifier.empty()) candidates.push_back(base + ".UTF-8");
    for (const std::string& candidate : candidates)
        if (auto codeset = codeset_of(candidate); codeset && is_utf8_codeset(*codeset)) return candidate;
    return fallback;
}

// What the environment needs so that every category resolves to an installed locale and LC_CTYPE to a
// UTF-8 one: the variables to set, none when it is fine as it is (or when not even C.UTF-8 is there to
// help). One locale for all goes into LC_ALL, which no category variable can override; categories the user
// set apart from LANG keep their own language (each in its UTF-8 form) through their own variables, LC_ALL
// being unset then. LANGUAGE, the order of message languages, stays as the user set it.
inline std::vector<std::pair<std::string, std::string>> utf8_locale_environment(const LocaleEnvironment& env,
                                                                              const LocaleCodeset& codeset_of) {
    bool fine = true;
    for (const char* category : LOCALE_CATEGORIES) {
        auto codeset = codeset_of(resolved_locale(env, category));
        if (!codeset || (std::string_view(category) == "LC_CTYPE" && !is_utf8_codeset(*codeset))) fine = false;
    }
    if (fine) return {};
    if (auto codeset = codeset_of("C.UTF-8"); !codeset || !is_utf8_codeset(*codeset)) return {};
    std::vector<std::pair<std::string, std::string>> set;
    for (const char* category : LOCALE_CATEGORIES)
        set.emplace_back(category, utf8_locale_for(resolved_locale(env, category), codeset_of));
    for (const auto& [var, name] : set)
        if (name != set.front().second) return set;
    return {{"LC_ALL", set.front().second}};
}

// The C library's answer for LocaleCodeset.
inline std::optional<std::string> installed_locale_codeset(const std::string& name) {
    if (name.empty()) return std::nullopt;  // "" would mean "from the environment"
    locale_t locale = ::newlocale(LC_ALL_MASK, name.c_str(), locale_t(0));
    if (!locale) return std::nullopt;
    std::string codeset = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
    return codeset;
}

}  // namespace vellor::shell::quirks
