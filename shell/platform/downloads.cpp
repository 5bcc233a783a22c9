#include "downloads.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

}  // namespace

std::variant<std::filesystem::path, std::string> claim_download_name(const std::filesystem::path& dir,
                                                                      const std::string& name, std::size_t spare) {
    std::string file = std::filesystem::path(name).filename().string();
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
    std::filesystem::path first;
    for (int i = 0; i < kMaxTries; ++i) {
        const std::string number = i == 0 ? "" : " (" + std::to_string(i) + ")";
        const std::filesystem::path path = dir / fit_download_name(base, suffix, number, limit);
        if (i == 0) first = path;
        const int err = create_exclusive(path);
        if (err == 0) return path;
        if (err != EEXIST) return path.string() + ": " + std::strerror(err);
    }
    return first.string() + ": no free file name";
}

}  // namespace vellor::shell
