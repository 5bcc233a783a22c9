#pragma once
// Caller text repeated in an error message is cut to kQuoteLimit bytes: a name or address of many
// megabytes must not come back as an error of the same size.
#include <cstddef>
#include <string>
#include <string_view>

namespace vellor {

inline constexpr std::size_t kQuoteLimit = 200;

// At most kQuoteLimit bytes of `s`, cut before a UTF-8 sequence, with an ellipsis when cut.
inline std::string clipped(std::string_view s) {
    if (s.size() <= kQuoteLimit) return std::string(s);
    std::size_t n = kQuoteLimit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n)) + "\u2026";
}

}  // namespace vellor
