#include "downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

std::variant<std::filesystem::path, std::string> claim_download_name(const std::filesystem::path& dir,
                                                                      const std::string& name) {
    std::string file = std::filesystem::path(name).filename().string();
    if (file.empty() || file == "." || file == "..") file = "download";

    // "name.png" -> "name" and ".png"; a name without a base (".png") is all base.
    std::string base = file, suffix;
    if (std::size_t dot = file.rfind('.'); dot != std::string::npos && dot > 0) {
        base = file.substr(0, dot);
        suffix = file.substr(dot);
    }

    constexpr int kMaxTries = 100000;
    for (int i = 0; i < kMaxTries; ++i) {
        const std::string candidate = i == 0 ? file : base + " (" + std::to_string(i) + ")" + suffix;
        const std::filesystem::path path = dir / candidate;
        const int err = create_exclusive(path);
        if (err == 0) return path;
        if (err != EEXIST) return path.string() + ": " + std::strerror(err);
    }
    return (dir / file).string() + ": no free file name";
}

}  // namespace vellor::shell
