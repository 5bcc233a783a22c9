#pragma once
// The main window permission set: which commands the pages of window "main" may send, and the check.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "navigation.h"  // Outcome

namespace vellor {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// The bridge's own command with which a page collects data the host streams to it; never refused.
inline constexpr const char* BRIDGE_FETCH_COMMAND = "bridge.fetch_data";

// Command families of the shell. Family commands are sent as "<family>.<command>"
// ("window.inner_size"), except the URL opener's, which are sent by their bare names.
inline constexpr const char* OPENER_FAMILY = "opener";
inline constexpr const char* OPEN_EXTERNAL_COMMAND = "open_external";

struct FamilyCommand {
    std::string_view family;   // "path", "event", "window", "webview", "app", "image", "resources",
                               // "menu", "tray", "opener"
    std::string_view name;     // the name a page sends: "window.inner_size", "open_external"
    bool in_default_set;       // granted to window "main"
};

// Every command of the ten families (168), granted or not, in one table.
std::span<const FamilyCommand> family_commands();
// The table row of `name`, or nothing for names outside the families.
const FamilyCommand* find_family_command(std::string_view name);
// True for names that belong to a family (listed or not: "window.anything", "open_path").
bool is_family_command(std::string_view name);

enum class ExecutionContext { Local, Remote };

struct Grant {
    ExecutionContext context = ExecutionContext::Local;
    std::string remote_url_pattern;           // only for Remote
    std::vector<std::string> window_labels;   // patterns; "*" any run of characters
    std::vector<std::string> webview_labels;  // patterns
    std::optional<std::string> scope;         // per-command scope reference
};

struct ScopeEntry {
    std::string url;                 // pattern, "*" any run of characters
    std::optional<std::string> app;  // a program to open with; allow entries name none
};

struct FamilyScope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
};

struct PermissionSet {
    std::map<std::string, std::vector<Grant>, std::less<>> grants;   // by command name as sent
    std::map<std::string, std::vector<Grant>, std::less<>> denials;  // same shape; none here
    std::map<std::string, FamilyScope, std::less<>> command_scopes;  // none here
    std::map<std::string, FamilyScope, std::less<>> family_scopes;   // "opener" only
    bool app_commands_have_permissions = false;
    // The shell's permission catalogue: allow/deny per family command plus the opener's URL scope
    // permission (337). Carried along; the check does not read it.
    std::vector<std::string> catalogue;
};

PermissionSet main_window_permissions();

enum class Verdict {
    Granted,      // a grant matched (or the bridge's own command): the shell handles it
    Refused,      // reject the call with `refusal`; no handler runs
    Application,  // an application command from a local page: unchecked, goes to handle_invoke
};

struct CheckResult {
    Verdict verdict = Verdict::Refused;
    std::string refusal;  // set when Refused; names the command
};

// True when `page_url` is served under `app_origin` (same scheme, host and port).
bool is_local_page(std::string_view page_url, std::string_view app_origin);

CheckResult check_command(const PermissionSet& set, std::string_view command, std::string_view window_label,
                          std::string_view webview_label, std::string_view page_url, std::string_view app_origin);

// Whole-string, case-sensitive match; "*" stands for any run of characters, "/" included.
bool pattern_matches(std::string_view pattern, std::string_view text);

// The URL opener's check of an open_external call: ok, or an error text naming the URL.
Outcome check_open_url(const PermissionSet& set, std::string_view url, const std::optional<std::string>& with_app = {});

}  // namespace vellor
