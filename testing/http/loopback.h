#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace httptest {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (0 when none could be found).
// Connecting to it is refused unless something has taken it since.
uint16_t freeLoopbackPort();

// Sends "GET path HTTP/1.0" to 127.0.0.1:port and returns the whole answer (status line,
// headers and body) as received until the server closes; empty when the connection failed or
// took longer than timeoutMs.
std::string loopbackGet(uint16_t port, const std::string& path, int timeoutMs = 2000);

// Removes a file or a directory tree; no error when it does not exist.
void removeTree(const std::string& path);
// Creates a new empty directory under $TMPDIR (or /tmp) whose name starts with `prefix`;
// empty on failure.
std::string makeTempDirectory(const std::string& prefix);

}  // namespace httptest

namespace httptest {

// Starts a program (args[0], a path) with its arguments as a child of the calling thread:
// stdin from /dev/null, stdout and stderr appended to `outputFile`. The child gets SIGKILL when
// that thread ends, so it never outlives a test process that dies. -1 when it cannot start.
int startChild(const std::vector<std::string>& args, const std::string& outputFile);
// SIGTERM, then SIGKILL if it has not ended within 5 s; reaped either way.
void stopChild(int pid);
// Runs a program to its end (output as above); true when it exited with 0.
bool runChild(const std::vector<std::string>& args, const std::string& outputFile);

}  // namespace httptest
