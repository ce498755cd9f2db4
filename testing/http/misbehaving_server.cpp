#include "testing/http/misbehaving_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace httptest {

namespace {

// Checked before each read, so a head can exceed this by less than one 4096-byte buffer.
constexpr size_t kMaxRequestHead = 64 * 1024;
// Limits each single wait for the socket, not a whole request or reply.
constexpr int kIoTimeoutMs = 10000;

// The last line break makes the blank line that ends the head, so `extra` must be empty or end
// with a line break itself.
std::string header(int status, const char* reason, const std::string& extra) {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n" + extra + "\r\n";
}

std::string lengthHeader(size_t length) {
    return "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n";
}

// The value of the first header of that (lower-case) name in a request head; empty without one.
std::string headerValue(const std::string& head, const std::string& name) {
    // Starting at the first line break skips the request line.
    size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const size_t end = head.find("\r\n", start);
        // The last header has no line break after it, because serve() cuts the head before the
        // blank line. In that case the rest of the text is the line.
        const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string key = line.substr(0, colon);
            for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == name) {
                const size_t value = line.find_first_not_of(' ', colon + 1);
                return value == std::string::npos ? std::string() : line.substr(value);
            }
        }
        start = end;
    }
    return std::string();
}

}  // namespace

MisbehavingServer::MisbehavingServer() {
    // On failure no thread is started and listening_ stays unset. The destructor and
    // refuseConnections() allow for a missing accept thread.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0 || ::pipe2(controlPipe_, O_CLOEXEC) != 0)
        return;
    if (!openListener())
        return;
    listening_ = true;
    acceptThread_ = std::thread(&MisbehavingServer::acceptLoop, this);
}

MisbehavingServer::~MisbehavingServer() {
    // The flag is set before the byte is written, so a thread woken by the pipe already finds it
    // set.
    stopping_.store(true);
    if (stopPipe_[1] >= 0)
        (void)!::write(stopPipe_[1], "x", 1);  // never read: stays readable
    if (acceptThread_.joinable())
        acceptThread_.join();
    // The accept thread has ended, so no connection thread can be added any more. They are joined
    // outside the lock because serve() takes the same mutex, and joining while holding it would
    // deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(connectionThreads_);
    }
    for (std::thread& t : threads)
        t.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    // The pipes are closed last, since the connection threads poll the stop pipe until they end.
    for (int fd : {stopPipe_[0], stopPipe_[1], controlPipe_[0], controlPipe_[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string MisbehavingServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void MisbehavingServer::setReply(const std::string& path, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = reply;
}

void MisbehavingServer::setReply(const std::string& path, Behaviour behaviour) {
    Reply reply;
    reply.behaviour = behaviour;
    // The lock is left to the other overload: std::mutex must not be locked twice by one thread.
    setReply(path, reply);
}

std::vector<std::string> MisbehavingServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

Reply MisbehavingServer::replyFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = replies_.find(path);
    if (it != replies_.end()) {
        if (it->second.failFirst > 0) {
            --it->second.failFirst;
            Reply failure;
            failure.behaviour = Behaviour::ServerError;
            return failure;
        }
        if (it->second.misbehaveFirst > 0) {
            // The last misbehaving answer: the path is served from now on.
            if (--it->second.misbehaveFirst == 0) {
                Reply reply = it->second;
                it->second.behaviour = Behaviour::Serve;
                return reply;
            }
        }
        return it->second;
    }
    Reply notFound;
    notFound.behaviour = Behaviour::NotFound;
    return notFound;
}

void MisbehavingServer::refuseConnections(bool refuse) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Without an accept thread nothing would ever change listening_, and the wait below could
    // hang.
    if (!acceptThread_.joinable())
        return;
    wantListening_ = !refuse;
    (void)!::write(controlPipe_[1], "c", 1);
    // Returns once the accept thread has acted, so the caller can rely on the new state. The wait
    // releases the mutex, which that thread needs. If the port can't be reopened, wantListening_
    // falls back to false and the call still returns.
    changed_.wait(lock, [this] { return listening_ == wantListening_ || stopping_.load(); });
}

bool MisbehavingServer::openListener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Lets the same port be bound again while connections from before the closing linger in the
    // kernel.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);  // 0 the first time: any free port
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    // The port is remembered, so a reopened listener takes the same one and URLs already handed
    // out stay valid.
    port_ = ntohs(address.sin_port);
    listenFd_ = fd;
    return true;
}

void MisbehavingServer::acceptLoop() {
    while (!stopping_.load()) {
        pollfd fds[3] = {
            {stopPipe_[0], POLLIN, 0}, {controlPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // The listener is last in the array so that it can be left out while it is closed. No
        // timeout is needed, because both pipes wake the poll.
        const int ready = ::poll(fds, listenFd_ >= 0 ? 3 : 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[0].revents & POLLIN))
            break;
        if (fds[1].revents & POLLIN) {
            // One read may swallow several requests. That loses nothing, since the bytes only wake
            // the thread and wantListening_ holds the state wanted.
            char drain[16];
            (void)!::read(controlPipe_[0], drain, sizeof drain);
            std::lock_guard<std::mutex> lock(mutex_);
            if (wantListening_ && !listening_) {
                listening_ = openListener();
                if (!listening_)
                    wantListening_ = false;  // the port was taken meanwhile
            } else if (!wantListening_ && listening_) {
                ::close(listenFd_);
                listenFd_ = -1;
                listening_ = false;
            }
            changed_.notify_all();
            // The poll result for the listener is stale now that it may have been closed or
            // replaced, so poll again.
            continue;
        }
        if (listenFd_ >= 0 && (fds[2].revents & POLLIN)) {
            // Non-blocking sockets keep a thread from getting stuck in recv or send. All waiting
            // goes through waitFor(), which also watches the stop pipe.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            connections_.fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex_);
            // Finished threads stay in this list too, until the destructor joins them.
            connectionThreads_.emplace_back(&MisbehavingServer::serve, this, fd);
        }
    }
    // Wakes a refuseConnections() call that is still waiting when the server stops.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

// False on a timeout, a poll error or a stop; a negative timeout waits without limit. An error or
// hangup on the socket counts as ready, so that the caller's next recv or send reports it.
bool MisbehavingServer::waitFor(int fd, short events, int timeoutMs) const {
    while (!stopping_.load()) {
        pollfd fds[2] = {{fd, events, 0}, {stopPipe_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (fds[1].revents & POLLIN))
            return false;
        return fds[0].revents != 0;
    }
    return false;
}

bool MisbehavingServer::sendAll(int fd, const std::string& data) const {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The limit starts anew with each wait, so a slow client that keeps taking data is
            // served to the end.
            if (!waitFor(fd, POLLOUT, kIoTimeoutMs))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool MisbehavingServer::pause(int fd, int ms) const {
    // A client that goes makes the socket readable (its end); anything it sends is not expected.
    return !waitFor(fd, POLLIN, ms) && !stopping_.load();
}

// Keeps the connection open and silent until the client closes it or the server stops. Anything
// the client sends is read and thrown away.
void MisbehavingServer::holdUntilClosed(int fd) const {
    char buffer[1024];
    while (waitFor(fd, POLLIN, -1)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

void MisbehavingServer::serve(int fd) {
    std::string head;
    size_t end = std::string::npos;
    char buffer[4096];
    while (end == std::string::npos && head.size() < kMaxRequestHead) {
        if (!waitFor(fd, POLLIN, kIoTimeoutMs))
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        head.append(buffer, static_cast<size_t>(n));
        end = head.find("\r\n\r\n");
    }
    if (end == std::string::npos) {
        ::close(fd);
        return;
    }
    head.resize(end);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
    }
    const size_t pathStart = head.find(' ');
    const size_t pathEnd =
        pathStart == std::string::npos ? pathStart : head.find(' ', pathStart + 1);
    const std::string path = pathEnd == std::string::npos
                                 ? std::string()
                                 : head.substr(pathStart + 1, pathEnd - pathStart - 1);
    const Reply reply = replyFor(path);
    const std::string& body = reply.body;
    const std::string prefix = body.substr(0, reply.cutAfter);
    const std::string etag = reply.etag.empty() ? std::string() : "ETag: " + reply.etag + "\r\n";
    const std::string range = headerValue(head, "range");
    const std::string ifRange = headerValue(head, "if-range");
    size_t from = 0;
    const bool partial = reply.behaviour == Behaviour::Serve && reply.ranges &&
                         std::sscanf(range.c_str(), "bytes=%zu-", &from) == 1 &&
                         from < body.size() && (ifRange.empty() || ifRange == reply.etag);

    switch (reply.behaviour) {
        case Behaviour::Serve:
            if (partial)
                sendAll(fd,
                        header(206, "Partial Content",
                               lengthHeader(body.size() - from) + etag + "Content-Range: bytes " +
                                   std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                   "/" + std::to_string(body.size()) + "\r\n") +
                            body.substr(from));
            else
                sendAll(fd, header(200, "OK", lengthHeader(body.size()) + etag) + body);
            break;
        case Behaviour::ServeWithoutLength:
            sendAll(fd, header(200, "OK", "Content-Type: application/octet-stream\r\n") + body);
            break;
        case Behaviour::NotFound:
            sendAll(fd, header(404, "Not Found", lengthHeader(9)) + "not found");
            break;
        case Behaviour::Forbidden:
            sendAll(fd, header(403, "Forbidden", lengthHeader(9)) + "forbidden");
            break;
        case Behaviour::ServerError:
            sendAll(fd, header(500, "Internal Server Error", lengthHeader(5)) + "error");
            break;
        case Behaviour::CutShort:
            sendAll(fd, header(200, "OK", lengthHeader(body.size()) + etag) + prefix);
            break;
        case Behaviour::StallBeforeHeaders:
            holdUntilClosed(fd);
            break;
        case Behaviour::Stall:
            if (sendAll(fd, header(200, "OK", lengthHeader(body.size()) + etag) + prefix))
                holdUntilClosed(fd);
            break;
        case Behaviour::Reset: {
            sendAll(fd, header(200, "OK", lengthHeader(body.size()) + etag) + prefix);
            linger abort{1, 0};  // closing now sends a reset instead of the normal end
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            break;
        }
        case Behaviour::Redirect: {
            const std::string answer = header(
                302, "Found", "Location: " + reply.location + "\r\n" + lengthHeader(body.size()));
            if (reply.pauseMs > 0) {
                if (sendAll(fd, answer) && pause(fd, reply.pauseMs))
                    sendAll(fd, body);
            } else {
                sendAll(fd, answer + body);
            }
            break;
        }
        case Behaviour::Trickle: {
            const size_t chunk = reply.chunk > 0 ? reply.chunk : 1;
            const int pauseMs = reply.pauseMs > 0 ? reply.pauseMs : 1000;
            bool going = sendAll(fd, header(200, "OK", lengthHeader(body.size()) + etag) + prefix);
            for (size_t at = prefix.size(); going && at < body.size(); at += chunk)
                going = pause(fd, pauseMs) && sendAll(fd, body.substr(at, chunk));
            break;
        }
        case Behaviour::Endless: {
            const std::string block = body.empty() ? std::string(64 * 1024, 'x') : body;
            const std::string extra = reply.announced != 0
                                          ? lengthHeader(static_cast<size_t>(reply.announced))
                                          : "Content-Type: application/octet-stream\r\n";
            if (sendAll(fd, header(200, "OK", extra))) {
                while (!stopping_.load() && sendAll(fd, block)) {
                }
            }
            break;
        }
        case Behaviour::Chunked: {
            char size[32];
            std::snprintf(size, sizeof size, "%zx", body.size());
            sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
            break;
        }
    }
    ::close(fd);
}

}  // namespace httptest
