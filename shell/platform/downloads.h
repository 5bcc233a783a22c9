#pragma once
// File names for downloads, and what the page is told when a download could not be saved.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace vellor::shell {

// Why a name could not be claimed: the system's error number, its text ("<path>: <reason>"), and the
// file name tried last, the one the download would have had (the page names its save by it).
struct ClaimError {
    int code = 0;
    std::string text;
    std::string name;
};

// `name` with every character that a file manager would show invisibly or not at all (control
// characters, direction and other format marks, line and paragraph separators, bytes that are no
// UTF-8) replaced by "_", as browsers name their downloads: a name can then never look like another.
std::string clean_download_name(std::string_view name);

// Claims a free name in `dir` for a download suggested as `name` ("x.png", then "x (1).png",
// "x (2).png", ...) by creating the file, empty, only if no file of that name exists. Two saves
// started together, in this process or another, so never get the same file; the engine then writes
// over the empty file. Only the last part of `name` is used, cleaned as above. A name longer than the
// folder's file system takes (in bytes), less `spare` bytes for a writer's temporary suffix, is
// shortened to fit, numbered ones too. Returns the claimed path, or why no file could be created and
// the name it failed on.
std::variant<std::filesystem::path, ClaimError> claim_download_name(const std::filesystem::path& dir,
                                                                     const std::string& name, std::size_t spare = 0);

// Why a download was not saved, as far as the user can do something about it.
enum class SaveFailure {
    NoSpace,        // the drive is full
    QuotaExceeded,  // the user's share of it is used up
    NoPermission,   // the folder cannot be written by this user
    ReadOnly,       // the folder lies on a read-only file system
    FolderMissing,  // the folder, or where its link points, is not there
    NotAFolder,     // the download folder is a file
    NameTooLong,
    TooLarge,       // more than the file system takes in one file
    Cancelled,
    Failed,         // anything else: the detail says what
};

SaveFailure save_failure_from_errno(int code);

// The reason shown to the user, in German; `folder` is the download folder, `detail` the system's or
// the engine's own words, given only where no plainer reason is known.
std::string save_failure_text(SaveFailure failure, const std::string& folder, const std::string& detail);

// A script that tells the page how its download of `url` ended: saved as `file` (the name on disk), or
// not saved for `error`. The page hears it as a "vellor-download" event on its window whose detail is
// the JSON text {"url", "file", "error"}; pages that do not listen are not affected.
std::string download_report_script(const std::string& url, const std::string& file, const std::string& error);

}  // namespace vellor::shell
