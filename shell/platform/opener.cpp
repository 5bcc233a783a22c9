/*
 * Handles the opener plugin's commands. open_external reads optional `url` and `with` text
 * arguments, checks them with the application's permission set, passes the address to the given
 * open operation and answers through the invocation. reveal_item_in_dir and open_path are answered
 * with an error, and any other command returns false so that others can handle it.
 */
#include "opener.h"

#include <utility>

#include "permissions.h"

namespace vellor::shell::opener {

namespace {

void reply_ok(Invocation& inv, const nlohmann::json& value) { inv.respond(Reply{true, value.dump()}); }
void reply_error(Invocation& inv, std::string text) { inv.respond(Reply{false, std::move(text)}); }

// A text argument: absent and null give nothing; any other type is an error.
bool text_arg(const nlohmann::json& args, const char* key, std::optional<std::string>& out, std::string& error,
              const std::string& command) {
    // A missing args object, a missing key or null leaves `out` unset and still succeeds, so
    // absence is judged by the caller.
    if (!args.is_object() || !args.contains(key) || args[key].is_null()) return true;
    if (!args[key].is_string()) {
        error = "invalid args `" + std::string(key) + "` for command `" + command + "`: expected a string, found " +
                args[key].type_name();
        return false;
    }
    out = args[key].get<std::string>();
    return true;
}

}  // namespace

bool handle_command(const PermissionSet& scope, const UrlOpener& open, Invocation& inv) {
    if (inv.command == OPEN_EXTERNAL_COMMAND) {
        std::optional<std::string> url, with;
        std::string error;
        if (!text_arg(inv.args, "url", url, error, inv.command) || !text_arg(inv.args, "with", with, error, inv.command))
            return reply_error(inv, error), true;
        if (!url) return reply_error(inv, "command open_external missing required key url"), true;
        Outcome allowed = check_open_url(scope, *url, with);
        if (!allowed.ok) return reply_error(inv, allowed.error), true;
        // An empty open operation fails here instead of being called.
        Outcome opened = open ? open(*url) : Outcome::failure("no URL opener");
        if (!opened.ok) return reply_error(inv, opened.error), true;
        // Success replies with the dumped JSON null, the text "null".
        return reply_ok(inv, nullptr), true;
    }
    if (inv.command == "reveal_item_in_dir") {
        reply_error(inv, "reveal_item_in_dir is not supported on this platform");
        return true;
    }
    if (inv.command == "open_path") {
        reply_error(inv, "open_path is not supported on this platform");
        return true;
    }
    return false;
}

}  // namespace vellor::shell::opener
