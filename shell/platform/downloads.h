#pragma once
// File names for downloads: the suggested name, or the first free "name (n).ext" beside it.
#include <filesystem>
#include <string>
#include <variant>

namespace vellor::shell {

// Claims a free name in `dir` for a download suggested as `name` ("x.png", then "x (1).png",
// "x (2).png", ...) by creating the file, empty, only if no file of that name exists. Two saves
// started together, in this process or another, so never get the same file; the engine then writes
// over the empty file. Only the last part of `name` is used. Returns the claimed path, or the
// system's error text when no file could be created.
std::variant<std::filesystem::path, std::string> claim_download_name(const std::filesystem::path& dir,
                                                                      const std::string& name);

}  // namespace vellor::shell
