#include "downloads.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "clip.h"

namespace vellor::shell {

namespace {

// Creates `path` only if nothing of that name exists: 0 when created, else the errno.
int create_exclusive(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// The longest file name in bytes that `dir` takes; NAME_MAX when the folder cannot say.
std::size_t name_limit(const std::filesystem::path& dir) {
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::string cut(const std::string& s, std::size_t bytes) { return std::string(utf8_prefix(s, bytes)); }

// `base` + `number` + `suffix` ("x" + " (1)" + ".png") in at most `limit` bytes. The base is cut so
// that the number and the extension stay; when not one letter of it fits beside them, the name is
// cut as a whole before the number.
std::string fit_download_name(const std::string& base, const std::string& suffix, const std::string& number,
                              std::size_t limit) {
    const std::string whole = base + suffix;
    if (whole.size() + number.size() <= limit) return base + number + suffix;
    // Keep the extension when some of the base fits beside it; else cut the name as a whole.
    if (number.size() + suffix.size() < limit) {
        std::string kept = cut(base, limit - number.size() - suffix.size());
        if (!kept.empty()) return kept + number + suffix;
    }
    return number.size() < limit ? cut(whole, limit - number.size()) + number : cut(whole, limit);
}

// Code points that show as nothing, or move the text around them: C0 and C1 controls, the format
// marks (bidirectional embeddings, overrides and isolates, zero-width characters, the soft hyphen,
// the byte-order mark, tag characters and their kin) and the line and paragraph separators.
bool invisible(std::uint32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    static constexpr std::uint32_t ranges[][2] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},
        {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const auto& r : ranges)
        if (c >= r[0] && c <= r[1]) return true;
    return false;
}

// The code point that starts at s[i] and its length in bytes; length 0 for a byte that starts no
// well-formed UTF-8 sequence (overlong forms, surrogates and values past U+10FFFF included).
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0, 0};
    std::uint32_t cp = c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return {0, 0};
    return {cp, n};
}

}  // namespace

std::string clean_download_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto [cp, n] = decode_utf8(name, i);
        if (n == 0 || invisible(cp)) {
            out += '_';
            i += n ? n : 1;
        } else {
            out.append(name.substr(i, n));
            i += n;
        }
    }
    return out;
}

SaveFailure save_failure_from_errno(int code) {
    switch (code) {
        case ENOSPC: return SaveFailure::NoSpace;
        case EDQUOT: return SaveFailure::QuotaExceeded;
        case EACCES:
        case EPERM: return SaveFailure::NoPermission;
        case EROFS: return SaveFailure::ReadOnly;
        case ENOENT:
        case ELOOP: return SaveFailure::FolderMissing;
        case ENOTDIR: return SaveFailure::NotAFolder;
        case ENAMETOOLONG: return SaveFailure::NameTooLong;
        case EFBIG: return SaveFailure::TooLarge;
        default: return SaveFailure::Failed;
    }
}

std::string save_failure_text(SaveFailure failure, const std::string& folder, const std::string& detail) {
    const std::string where = "Der Download-Ordner " + clipped(folder);
    switch (failure) {
        case SaveFailure::NoSpace: return "Auf dem Laufwerk ist nicht genug Platz.";
        case SaveFailure::QuotaExceeded: return "Der Speicherplatz dieses Benutzers ist aufgebraucht.";
        case SaveFailure::NoPermission: return where + " darf nicht beschrieben werden.";
        case SaveFailure::ReadOnly: return where + " ist schreibgeschützt.";
        case SaveFailure::FolderMissing: return where + " ist nicht vorhanden.";
        case SaveFailure::NotAFolder: return where + " ist kein Ordner.";
        case SaveFailure::NameTooLong: return "Der Dateiname ist zu lang.";
        case SaveFailure::TooLarge: return "Die Datei ist zu groß für das Laufwerk.";
        case SaveFailure::Cancelled: return "Der Download wurde abgebrochen.";
        case SaveFailure::Failed: break;
    }
    return "Die Datei konnte nicht geschrieben werden" + (detail.empty() ? "" : " (" + clipped(detail) + ")") + ".";
}

std::string download_report_script(const std::string& url, const std::string& file, const std::string& error) {
    // Text that is no UTF-8 (a file name from disk) is written with replacement characters, never thrown on.
    const std::string detail = nlohmann::json{{"url", url}, {"file", file}, {"error", error}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string quoted = nlohmann::json(detail).dump();
    return "window.dispatchEvent(new CustomEvent(\"vellor-download\", { detail: " + quoted + " }));";
}

std::variant<std::filesystem::path, ClaimError> claim_download_name(const std::filesystem::path& dir,
                                                                     const std::string& name, std::size_t spare) {
    std::string file = clean_download_name(std::filesystem::path(name).filename().string());
    if (file.empty() || file == "." || file == "..") file = "download";

    // "name.png" -> "name" and ".png"; a name without a base (".png") is all base.
    std::string base = file, suffix;
    if (std::size_t dot = file.rfind('.'); dot != std::string::npos && dot > 0) {
        base = file.substr(0, dot);
        suffix = file.substr(dot);
    }

    // A name longer than the file system takes is shortened, as a browser does, rather than lost.
    const std::size_t most = name_limit(dir);
    const std::size_t limit = most - std::min(spare, most - 1);
    constexpr int kMaxTries = 100000;
    std::filesystem::path first, path;
    for (int i = 0; i < kMaxTries; ++i) {
        const std::string number = i == 0 ? "" : " (" + std::to_string(i) + ")";
        path = dir / fit_download_name(base, suffix, number, limit);
        if (i == 0) first = path;
        const int err = create_exclusive(path);
        if (err == 0) return path;
        if (err != EEXIST) return ClaimError{err, path.string() + ": " + std::strerror(err), path.filename().string()};
    }
    return ClaimError{EEXIST, first.string() + ": no free file name", path.filename().string()};
}

}  // namespace vellor::shell
