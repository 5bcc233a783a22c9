#pragma once
// The argument text of a page command, turned into a JSON value only once the call has passed the
// permission check.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellor::shell {

// No command takes arguments nested more than a few levels. Deeper values are refused before any
// value is built: copying or writing out a JSON value recurses once per level.
inline constexpr std::size_t MAX_ARGUMENT_DEPTH = 128;

// How deep the arrays and objects of a JSON text nest (brackets inside strings do not count); the
// count stops at `stop_after` + 1, so a long text is not scanned past the point of refusal.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after);

// Parses a call's argument text into `out`. Returns the error text for the page when the text is
// nested too deeply or is not JSON; `out` is then left unchanged.
std::optional<std::string> parse_command_args(std::string_view text, nlohmann::json& out);

}  // namespace vellor::shell
