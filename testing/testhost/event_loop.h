#pragma once

#include <functional>

namespace testhost {

// Runs the toolkit's event loop (pending events, child ends) until `done` returns true or the
// time is up. Returns whether `done` became true. Needs an initialised console application.
bool runLoopUntil(const std::function<bool()>& done, int timeoutMs = 20000);
// Runs the toolkit's event loop for `milliseconds`.
void runLoopFor(int milliseconds);

// Makes the loop that runLoopUntil keeps for the whole program; called by the toolkit's test
// environment once the toolkit is up, before any test starts a worker thread.
void makeEventLoop();
// Destroys the loop that runLoopUntil keeps for the whole program; called by the toolkit's test
// environment before the toolkit goes, after every worker thread has been stopped.
void releaseEventLoop();

}  // namespace testhost
