#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes `content` to `path` (its directory must exist); true when all of it was written.
bool writeFile(const std::string& path, const std::string& content);
// `size` bytes of the same noise for the same seed, for bodies and files of tests.
std::string randomBytes(size_t size, unsigned seed);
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

// True when process `pid` holds the listening TCP socket of `port` (on 127.0.0.1 or any IPv4
// address), as /proc shows it: an answer on a port may come from another program that took it.
bool listensOn(int pid, uint16_t port);
// False where /proc does not show sockets and descriptors (then listensOn cannot tell, and a
// server's answer is taken as its own, as without the check).
bool listeningSocketsVisible();

// A server program started by startServer.
struct ServerChild {
    int pid = -1;  // > 0 when it answers on `port`
    uint16_t port = 0;
    std::string error;  // why it does not
};

// Starts a server program on a free loopback port and waits (10 s at most) until it answers an
// HTTP request there from a socket of its own (listensOn). `commandLine(port)` writes the server's
// configuration for that port and returns its command line; the child is started as startChild
// starts it, its output appended to `outputFile`. Should it end at start because the port was taken
// in the meantime, another port is tried (five in all). A server that does not answer in time is
// killed. The error texts start with `name` and end with `logs()`, what the server wrote ("nginx
// ended at start: ..."). A server that speaks no plain HTTP (`plainHttp` false: TLS only) counts
// as started once it holds the port's listening socket (or, where /proc shows none, accepts a
// connection there).
ServerChild startServer(const std::string& name,
                        const std::function<std::vector<std::string>(uint16_t port)>& commandLine,
                        const std::string& outputFile, const std::function<std::string()>& logs,
                        bool plainHttp = true);

}  // namespace httptest
