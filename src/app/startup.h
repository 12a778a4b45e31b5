// The process's life: the command line, logging, the configuration and the account
// token, then the services (built strictly in order on the main thread), the wait for
// SIGINT or SIGTERM, and the orderly shutdown. A failed stage logs its message at
// ERROR and ends the process with status 1; an orderly shutdown ends it with status 0.
// The process never ends by unwinding: it ends with std::_Exit once its output is
// flushed, so no background thread can hold the exit up.
#pragma once

#include "app/wiring.h"

namespace app {

// Runs halcyra with the given command line; does not return.
[[noreturn]] void Run(int argc, const char* const* argv, GameWiring wiring = {});

}  // namespace app
