#pragma once
#include <optional>

#include "platform/shell.h"

namespace vellor {

// The setup step: creates window "main" with its web view on the start page, the desktop add-on as
// its one initialisation script and `allow_navigation` as its navigation handler.
std::optional<shell::Error> create_main_window(shell::App& app);

}  // namespace vellor
