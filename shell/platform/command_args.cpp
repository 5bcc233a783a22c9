/*
 * Checks a page command's argument text for nesting depth with a cheap bracket scan, then parses
 * it with nlohmann::json without exceptions. parse_command_args runs the scan first, so no JSON
 * value is ever built for a text nested too deeply.
 */
#include "command_args.h"

namespace vellor::shell {

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            // Stopping once deepest passes stop_after means a refused text reports stop_after + 1,
            // for example 129 against a limit of 128.
            if (deepest > stop_after) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<std::string> parse_command_args(std::string_view text, nlohmann::json& out) {
    if (json_nesting_depth(text, MAX_ARGUMENT_DEPTH) > MAX_ARGUMENT_DEPTH)
        return "the arguments are nested more than " + std::to_string(MAX_ARGUMENT_DEPTH) + " levels deep";
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::string("the arguments are not valid JSON");
    out = std::move(value);
    return std::nullopt;
}

}  // namespace vellor::shell
