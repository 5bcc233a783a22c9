#pragma once
// A page command as the shell hands it to the program's command handler.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellor {

// The one reply of a command: on success the JSON text of the result, on failure the error text.
struct Reply {
    bool ok = false;
    std::string payload;
};

struct Invocation {
    std::string command;        // name as sent by the page
    nlohmann::json args;        // argument object as sent (may be any JSON value)
    std::string page_url;       // address of the calling page, taken at the call
    // Called exactly once, from any thread; the shell delivers the reply on the main thread.
    std::function<void(Reply)> respond;
};

// Returns true when it has taken the invocation (moved out of `inv`) and will reply;
// false leaves `inv` untouched and the shell answers "not found".
using CommandHandler = std::function<bool(Invocation& inv)>;

}  // namespace vellor
