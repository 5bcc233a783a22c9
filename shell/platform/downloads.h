#pragma once
// File names for downloads: the suggested name, or the first free "name (n).ext" beside it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace vellor::shell {

// Claims a free name in `dir` for a download suggested as `name` ("x.png", then "x (1).png",
// "x (2).png", ...) by creating the file, empty, only if no file of that name exists. Two saves
// started together, in this process or another, so never get the same file; the engine then writes
// over the empty file. Only the last part of `name` is used. A name longer than the folder's file
// system takes (in bytes), less `spare` bytes for a writer's temporary suffix, is shortened to fit,
// numbered ones too. Returns the claimed path, or the system's error text when no file could be
// created.
std::variant<std::filesystem::path, std::string> claim_download_name(const std::filesystem::path& dir,
                                                                      const std::string& name, std::size_t spare = 0);

}  // namespace vellor::shell
