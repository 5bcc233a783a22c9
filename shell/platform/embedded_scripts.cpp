/*
 * Hands out the page scripts built into the program as text: each accessor reads one generated
 * byte span as a string_view over the same bytes, so nothing is copied and no terminating NUL is
 * assumed.
 */
#include "embedded_scripts.h"

#include <cstdint>
#include <span>

namespace vellor::generated {
extern const std::span<const std::uint8_t> desktop_addon_js;
extern const std::span<const std::uint8_t> shell_bridge_js;
extern const std::span<const std::uint8_t> shell_opener_links_js;
}  // namespace vellor::generated

namespace vellor {

namespace {
std::string_view text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

std::string_view desktop_addon_script() { return text(generated::desktop_addon_js); }
std::string_view shell::bridge_script() { return text(generated::shell_bridge_js); }
std::string_view shell::opener_link_script() { return text(generated::shell_opener_links_js); }

}  // namespace vellor
