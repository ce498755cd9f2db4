#pragma once

#include <functional>

namespace testhost {

// Runs the toolkit's event loop (pending events, child ends) until `done` returns true or the
// time is up. Returns whether `done` became true. Needs an initialised console application.
bool runLoopUntil(const std::function<bool()>& done, int timeoutMs = 20000);

}  // namespace testhost
