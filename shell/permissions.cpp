/*
 * Holds the table of built-in shell commands grouped into families, builds the main window's
 * permission set from it, and decides whether a page may run a command or open an address.
 * main_window_permissions turns each table entry into "allow" and "deny" catalogue names and
 * grants the marked ones to the main window for local pages; check_command classifies the calling
 * page by its origin, applies denials before grants and matches grants by context and label;
 * check_open_url tests an address against the opener family's deny and allow patterns, all through
 * the same "*" matcher.
 */
#include "permissions.h"

#include <algorithm>
#include <array>

#include "clip.h"

namespace vellor {

namespace {

// G and N only shorten the table's third column, in_default_set.
constexpr bool G = true;   // in the family's default set, granted to window "main"
constexpr bool N = false;  // in the family, not granted

// The catalogue lists names in table order; lookups scan the whole table and stop at the first
// entry with the name.
constexpr FamilyCommand FAMILY_COMMANDS[] = {
    // Paths: folders and path texts; no file is read or written.
    {"path", "path.resolve_directory", G},
    {"path", "path.resolve", G},
    {"path", "path.normalize", G},
    {"path", "path.join", G},
    {"path", "path.dirname", G},
    {"path", "path.extname", G},
    {"path", "path.basename", G},
    {"path", "path.is_absolute", G},
    // Events.
    {"event", "event.listen", G},
    {"event", "event.unlisten", G},
    {"event", "event.emit", G},
    {"event", "event.emit_to", G},
    // Windows: read-only queries and the drag region's maximize toggle.
    {"window", "window.get_all_windows", G},
    {"window", "window.scale_factor", G},
    {"window", "window.inner_position", G},
    {"window", "window.outer_position", G},
    {"window", "window.inner_size", G},
    {"window", "window.outer_size", G},
    {"window", "window.is_fullscreen", G},
    {"window", "window.is_minimized", G},
    {"window", "window.is_maximized", G},
    {"window", "window.is_focused", G},
    {"window", "window.is_decorated", G},
    {"window", "window.is_resizable", G},
    {"window", "window.is_maximizable", G},
    {"window", "window.is_minimizable", G},
    {"window", "window.is_closable", G},
    {"window", "window.is_visible", G},
    {"window", "window.is_enabled", G},
    {"window", "window.is_always_on_top", G},
    {"window", "window.title", G},
    {"window", "window.theme", G},
    {"window", "window.current_monitor", G},
    {"window", "window.primary_monitor", G},
    {"window", "window.available_monitors", G},
    {"window", "window.monitor_from_point", G},
    {"window", "window.cursor_position", G},
    {"window", "window.activity_name", G},
    {"window", "window.scene_identifier", G},
    {"window", "window.internal_toggle_maximize", G},
    {"window", "window.create", N},
    {"window", "window.center", N},
    {"window", "window.request_user_attention", N},
    {"window", "window.set_enabled", N},
    {"window", "window.set_resizable", N},
    {"window", "window.set_maximizable", N},
    {"window", "window.set_minimizable", N},
    {"window", "window.set_closable", N},
    {"window", "window.set_title", N},
    {"window", "window.maximize", N},
    {"window", "window.unmaximize", N},
    {"window", "window.minimize", N},
    {"window", "window.unminimize", N},
    {"window", "window.show", N},
    {"window", "window.hide", N},
    {"window", "window.close", N},
    {"window", "window.destroy", N},
    {"window", "window.set_decorations", N},
    {"window", "window.set_shadow", N},
    {"window", "window.set_effects", N},
    {"window", "window.set_always_on_top", N},
    {"window", "window.set_always_on_bottom", N},
    {"window", "window.set_visible_on_all_workspaces", N},
    {"window", "window.set_content_protected", N},
    {"window", "window.set_size", N},
    {"window", "window.set_min_size", N},
    {"window", "window.set_max_size", N},
    {"window", "window.set_size_constraints", N},
    {"window", "window.set_position", N},
    {"window", "window.set_fullscreen", N},
    {"window", "window.set_simple_fullscreen", N},
    {"window", "window.set_focus", N},
    {"window", "window.set_focusable", N},
    {"window", "window.set_skip_taskbar", N},
    {"window", "window.set_cursor_grab", N},
    {"window", "window.set_cursor_visible", N},
    {"window", "window.set_cursor_icon", N},
    {"window", "window.set_cursor_position", N},
    {"window", "window.set_ignore_cursor_events", N},
    {"window", "window.start_dragging", N},
    {"window", "window.start_resize_dragging", N},
    {"window", "window.set_progress_bar", N},
    {"window", "window.set_badge_count", N},
    {"window", "window.set_overlay_icon", N},
    {"window", "window.set_badge_label", N},
    {"window", "window.set_icon", N},
    {"window", "window.set_background_color", N},
    {"window", "window.set_title_bar_style", N},
    {"window", "window.set_theme", N},
    {"window", "window.toggle_maximize", N},
    {"window", "window.set_prevent_overflow", N},
    // Webviews: listing and geometry, and the internal developer-tools toggle.
    {"webview", "webview.get_all_webviews", G},
    {"webview", "webview.webview_position", G},
    {"webview", "webview.webview_size", G},
    {"webview", "webview.internal_toggle_devtools", G},
    {"webview", "webview.create_webview", N},
    {"webview", "webview.create_webview_window", N},
    {"webview", "webview.webview_close", N},
    {"webview", "webview.set_webview_size", N},
    {"webview", "webview.set_webview_position", N},
    {"webview", "webview.set_webview_focus", N},
    {"webview", "webview.set_webview_zoom", N},
    {"webview", "webview.webview_hide", N},
    {"webview", "webview.webview_show", N},
    {"webview", "webview.print", N},
    {"webview", "webview.reparent", N},
    {"webview", "webview.clear_all_browsing_data", N},
    {"webview", "webview.set_webview_background_color", N},
    {"webview", "webview.set_webview_auto_resize", N},
    // Application: read-only facts and event listeners.
    {"app", "app.name", G},
    {"app", "app.version", G},
    {"app", "app.identifier", G},
    {"app", "app.bundle_type", G},
    {"app", "app.shell_version", G},
    {"app", "app.supports_multiple_windows", G},
    {"app", "app.register_listener", G},
    {"app", "app.remove_listener", G},
    {"app", "app.exit", N},
    {"app", "app.restart", N},
    {"app", "app.hide", N},
    {"app", "app.show", N},
    {"app", "app.set_theme", N},
    {"app", "app.default_window_icon", N},
    {"app", "app.fetch_data_store_identifiers", N},
    {"app", "app.remove_data_store", N},
    // Images.
    {"image", "image.new", G},
    {"image", "image.from_bytes", G},
    {"image", "image.from_path", G},
    {"image", "image.rgba", G},
    {"image", "image.size", G},
    // Resources.
    {"resources", "resources.close", G},
    // Menus.
    {"menu", "menu.new", G},
    {"menu", "menu.create_default", G},
    {"menu", "menu.append", G},
    {"menu", "menu.prepend", G},
    {"menu", "menu.insert", G},
    {"menu", "menu.remove", G},
    {"menu", "menu.remove_at", G},
    {"menu", "menu.items", G},
    {"menu", "menu.get", G},
    {"menu", "menu.popup", G},
    {"menu", "menu.set_as_app_menu", G},
    {"menu", "menu.set_as_window_menu", G},
    {"menu", "menu.text", G},
    {"menu", "menu.set_text", G},
    {"menu", "menu.is_enabled", G},
    {"menu", "menu.set_enabled", G},
    {"menu", "menu.set_accelerator", G},
    {"menu", "menu.set_as_windows_menu_for_nsapp", G},
    {"menu", "menu.set_as_help_menu_for_nsapp", G},
    {"menu", "menu.is_checked", G},
    {"menu", "menu.set_checked", G},
    {"menu", "menu.set_icon", G},
    // Tray.
    {"tray", "tray.new", G},
    {"tray", "tray.get_by_id", G},
    {"tray", "tray.remove_by_id", G},
    {"tray", "tray.set_icon", G},
    {"tray", "tray.set_menu", G},
    {"tray", "tray.set_tooltip", G},
    {"tray", "tray.set_title", G},
    {"tray", "tray.set_visible", G},
    {"tray", "tray.set_temp_dir_path", G},
    {"tray", "tray.set_icon_as_template", G},
    {"tray", "tray.set_icon_with_as_template", G},
    {"tray", "tray.set_show_menu_on_left_click", G},
    // URL opener: addresses within its scope, showing files in the file manager; not opening files.
    {"opener", "open_external", G},
    {"opener", "reveal_item_in_dir", G},
    {"opener", "open_path", N},
};

// Family prefixes recognised even for command names that are not in the table.
constexpr std::array<std::string_view, 10> FAMILIES = {"path",  "event", "window", "webview", "app",
                                                        "image", "resources", "menu", "tray", "opener"};

// "window.inner_size" -> "window:allow-inner-size"
std::string catalogue_name(const FamilyCommand& c, std::string_view verb) {
    // The family comes from the entry, not the name, so an entry without a dot keeps its whole
    // name: "open_external" in family "opener" becomes "opener:allow-open-external"; underscores
    // always turn into dashes.
    std::string_view bare = c.name;
    if (auto dot = bare.find('.'); dot != std::string_view::npos) bare = bare.substr(dot + 1);
    std::string out(c.family);
    out += ':';
    out += verb;
    out += '-';
    for (char ch : bare) out.push_back(ch == '_' ? '-' : ch);
    return out;
}

// Characters that may follow the origin in a local page address; see is_local_page.
bool origin_boundary(char c) { return c == '/' || c == '?' || c == '#'; }

// True when any pattern matches the label; an empty pattern list matches nothing.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return pattern_matches(p, label); });
}

// A Local entry applies to local pages whatever their address; a remote entry applies only to
// non-local pages whose full address matches its pattern.
bool context_matches(const Grant& g, bool local, std::string_view page_url) {
    if (g.context == ExecutionContext::Local) return local;
    return !local && pattern_matches(g.remote_url_pattern, page_url);
}

// The context must match, and then either label may: a grant that lists only window labels applies
// whatever the webview label is, provided the window label matches.
bool applies(const Grant& g, bool local, std::string_view page_url, std::string_view window_label,
             std::string_view webview_label) {
    return context_matches(g, local, page_url) &&
           (label_matches(g.webview_labels, webview_label) || label_matches(g.window_labels, window_label));
}

}  // namespace

std::span<const FamilyCommand> family_commands() { return FAMILY_COMMANDS; }

// Exact, case-sensitive comparison over the whole table; nullptr when no entry has the name.
const FamilyCommand* find_family_command(std::string_view name) {
    for (const auto& c : FAMILY_COMMANDS)
        if (c.name == name) return &c;
    return nullptr;
}

// A command belongs to a family when it is in the table, or when the text before its first dot is
// a listed family other than OPENER_FAMILY: "window.anything" counts even if unlisted, "greet"
// does not. Family commands never receive the Application verdict in check_command.
bool is_family_command(std::string_view name) {
    if (find_family_command(name)) return true;
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    auto family = name.substr(0, dot);
    return family != OPENER_FAMILY && std::find(FAMILIES.begin(), FAMILIES.end(), family) != FAMILIES.end();
}

// Each table entry adds two catalogue names, allow then deny, so the catalogue holds twice the
// table's length plus the one opener name added after the loop; only G entries receive a grant.
PermissionSet main_window_permissions() {
    PermissionSet set;
    for (const auto& c : FAMILY_COMMANDS) {
        set.catalogue.push_back(catalogue_name(c, "allow"));
        set.catalogue.push_back(catalogue_name(c, "deny"));
        if (!c.in_default_set) continue;
        Grant grant;
        grant.context = ExecutionContext::Local;
        grant.window_labels = {MAIN_WINDOW_LABEL};
        // operator[] creates the grant list the first time a command name is seen.
        set.grants[std::string(c.name)].push_back(std::move(grant));
    }
    set.catalogue.push_back("opener:allow-default-urls");
    FamilyScope opener;
    // None of the four default allow entries names an app, so check_open_url accepts them only
    // when the caller asks for no particular app.
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({url, std::nullopt});
    set.family_scopes[OPENER_FAMILY] = std::move(opener);
    return set;
}

// "*" stands for any run of bytes, including none; every other byte must match exactly, case
// included. For "a*c" against "abbc": "a" matches, the star records text position 1, "b" fails
// against "c", so the star absorbs one more byte and retries from 2, fails again, retries from 3,
// where "c" matches and both ends are reached together.
bool pattern_matches(std::string_view pattern, std::string_view text) {
    // Greedy matching with one backtrack point: linear enough for short patterns, no recursion.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // Only the latest star is kept as a retry point; with "*" as the only wildcard, retrying from
    // the latest star is enough.
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left at the pattern's end match nothing, so "abc*" matches "abc" and the pattern "*"
    // matches an empty text.
    return p == pattern.size();
}

// Local only when the address starts with the origin byte for byte and then ends or continues with
// "/", "?" or "#"; the origin followed by ".other" is not local. An empty origin makes every page
// non-local.
bool is_local_page(std::string_view page_url, std::string_view app_origin) {
    if (app_origin.empty() || page_url.substr(0, app_origin.size()) != app_origin) return false;
    return page_url.size() == app_origin.size() || origin_boundary(page_url[app_origin.size()]);
}

CheckResult check_command(const PermissionSet& set, std::string_view command, std::string_view window_label,
                          std::string_view webview_label, std::string_view page_url, std::string_view app_origin) {
    const bool local = is_local_page(page_url, app_origin);
    // A command named in the grants or denials counts as a family command even without a family
    // prefix, so giving an application command a grant or denial sends it through the checks below
    // instead of past them.
    const bool family = is_family_command(command) || set.grants.count(command) || set.denials.count(command);

    // The bridge command is granted before any other test, for every page and window and despite
    // any denial.
    if (command == BRIDGE_FETCH_COMMAND) return {Verdict::Granted, {}};
    // Application commands from local pages receive the Application verdict with no permission
    // check unless the set requires permissions for them; from other pages they fall through and
    // are refused without a grant.
    if (!family && local && !set.app_commands_have_permissions) return {Verdict::Application, {}};

    auto refuse = [&](std::string why) {
        return CheckResult{Verdict::Refused, "Command " + clipped(command) + " not allowed: " + why};
    };
    // Denials are checked before grants and look only at the page context, not at labels, so a
    // matching denial refuses the command in every window even when a grant would apply.
    if (auto it = set.denials.find(command); it != set.denials.end())
        for (const auto& d : it->second)
            if (context_matches(d, local, page_url)) return refuse("denied for this page");

    if (auto it = set.grants.find(command); it != set.grants.end())
        for (const auto& g : it->second)
            if (applies(g, local, page_url, window_label, webview_label)) return {Verdict::Granted, {}};

    // With no grant that applies, the message names the page when it is outside the app origin and
    // the window otherwise; both quotes are cut by clipped.
    if (!local) return refuse("the page " + clipped(page_url) + " is not part of the application");
    return refuse("window \"" + clipped(window_label) + "\" has no permission for it");
}

Outcome check_open_url(const PermissionSet& set, std::string_view url, const std::optional<std::string>& with_app) {
    const auto refused = [url] { return Outcome::failure("Not allowed to open url " + clipped(url)); };
    auto it = set.family_scopes.find(OPENER_FAMILY);
    // A set without an opener scope refuses every address.
    if (it == set.family_scopes.end()) return refused();
    const FamilyScope& scope = it->second;
    // Deny patterns are tried first, so an address matching one stays refused even when an allow
    // pattern also matches.
    for (const auto& d : scope.deny)
        if (pattern_matches(d.url, url)) return refused();
    for (const auto& a : scope.allow)
        if (pattern_matches(a.url, url) && (!a.app || a.app == with_app) && (a.app || !with_app))
            return Outcome::success();
    return refused();
}

}  // namespace vellor
