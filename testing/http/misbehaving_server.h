#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// How the misbehaving server answers a request.
enum class Behaviour {
    Serve,               // 200 with Content-Length and the whole body
    ServeWithoutLength,  // 200 without Content-Length; the body, then the connection is closed
    NotFound,            // 404
    ServerError,         // 500
    Forbidden,           // 403
    CutShort,            // 200 announcing the whole body, `cutAfter` bytes of it, then a close
    StallBeforeHeaders,  // reads the request and then sends nothing at all
    Stall,               // 200 announcing the whole body, `cutAfter` bytes of it, then nothing
    Reset,               // 200 announcing the whole body, `cutAfter` bytes of it, then a reset
    Redirect,            // 302 to `location`, with the body (after `pauseMs` when not 0)
    Chunked,             // 200 with the body in chunked transfer coding
    Endless,             // 200, the body (64 KiB when empty) over and over until the client goes;
                         // announcing `announced` bytes when that is not 0, else no length
    Trickle,             // 200 announcing the whole body, `cutAfter` bytes of it, then the rest
                         // `chunk` bytes (1 when 0) every `pauseMs` milliseconds (1000 when 0)
};

struct Reply {
    Behaviour behaviour = Behaviour::Serve;
    std::string body;
    size_t cutAfter = 0;     // CutShort, Stall, Reset, Trickle: body bytes sent before misbehaving
    std::string location;    // Redirect
    uint64_t announced = 0;  // Endless: the Content-Length announced, 0 for none
    size_t failFirst = 0;    // the first this many requests of the path get 500 instead
    // When not 0: `behaviour` answers only the first this many requests of the path; later ones
    // are served (Serve, with `ranges` and `etag` as given).
    size_t misbehaveFirst = 0;
    // Sent as the ETag of every 200 answer (Serve, CutShort, Stall, Reset) when not empty.
    std::string etag{};
    // Serve: a request for "Range: bytes=N-" gets 206 with the rest from N, unless its
    // If-Range names another validator than `etag` (then 200 with the whole body).
    bool ranges = false;
    // Redirect: the pause between the headers and the body; Trickle: between two pieces.
    int pauseMs = 0;
    size_t chunk = 0;  // Trickle: the bytes of one piece
};

// An HTTP server for the test suite that misbehaves on demand, on its own threads, on a free
// loopback port. Replies are chosen by the request path; unknown paths get 404. Stalled
// connections are held until the client goes or the server stops. The destructor stops every
// connection at once and joins all threads.
class MisbehavingServer {
public:
    MisbehavingServer();
    ~MisbehavingServer();
    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path` (which starts with "/").
    std::string url(const std::string& path) const;

    void setReply(const std::string& path, const Reply& reply);
    // Shorthand for a reply without a body.
    void setReply(const std::string& path, Behaviour behaviour);

    // true: the port stops listening, so connections are refused; false: it listens again.
    // Takes effect before the call returns.
    void refuseConnections(bool refuse);

    // Connections accepted so far.
    int connectionCount() const { return connections_.load(); }
    // The request heads received so far (request line and headers, without the blank line).
    std::vector<std::string> requests() const;

private:
    void acceptLoop();
    void serve(int fd);
    bool openListener();
    Reply replyFor(const std::string& path) const;
    // Waits until `fd` has the events or the server stops; false on stop, failure or timeout.
    bool waitFor(int fd, short events, int timeoutMs) const;
    bool sendAll(int fd, const std::string& data) const;
    // Waits `ms` milliseconds unless the server stops or the client goes first; false then.
    bool pause(int fd, int ms) const;
    // Holds a stalled connection until the client closes it or the server stops.
    void holdUntilClosed(int fd) const;

    uint16_t port_ = 0;
    int listenFd_ = -1;              // owned by the accept thread once it runs
    int stopPipe_[2] = {-1, -1};     // readable once the server stops
    int controlPipe_[2] = {-1, -1};  // wakes the accept thread for refuseConnections()
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool wantListening_ = true;
    bool listening_ = false;
    mutable std::map<std::string, Reply> replies_;  // failFirst counts down
    std::vector<std::string> requests_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

}  // namespace httptest
