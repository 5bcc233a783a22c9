#pragma once

namespace vellor {

// The program: configures the shell, builds the compiled-in configuration on a thread of its own,
// builds the application and runs it until its last window closes. Never returns.
[[noreturn]] void run_app();

}  // namespace vellor
