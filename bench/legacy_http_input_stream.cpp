#include "bench/legacy_http_input_stream.h"

#include <wx/url.h>

#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "zko/strings.h"

namespace zkbench {

namespace {

// Checked before each receive of up to 4096 bytes, so the buffer can reach 65536 + 4096 = 69632
// bytes.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string lowercase(std::string text) {
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// False for empty text, and no sign is accepted, so callers can pass the text to std::stoi or
// std::stoll once they have bounded its length.
bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The request target must be plain visible ASCII; anything else is sent percent-encoded, so no
// part of a URL can break the request line.
std::string safeTarget(const std::string& target) {
    // A space (0x20) becomes %20 and the byte 0xE9 becomes %E9: the high four bits pick the first
    // digit, the low four the second. A '%' passes unchanged, so escapes already in the URL are
    // not encoded twice.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : target) {
        if (c > 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// A timeout of zero or less becomes 30 seconds; a cap of zero or less is stored as 0, which means
// no limit.
LegacyHttpInputStream::LegacyHttpInputStream(int timeoutSeconds, int64_t maxBodyBytes)
    : timeoutSeconds_(timeoutSeconds > 0 ? timeoutSeconds : 30),
      maxBodyBytes_(maxBodyBytes > 0 ? maxBodyBytes : 0) {}

LegacyHttpInputStream::~LegacyHttpInputStream() {
    closeSocket();
}

// Shuts the socket down but leaves closing to closeSocket(), so the descriptor number cannot be
// reused while a read still holds it. No method here clears the flag, so the stream stays
// interrupted.
void LegacyHttpInputStream::interrupt() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    interrupted_.store(true);
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// Can be called repeatedly: fd_ becomes -1 under the same lock, so interrupt() never shuts down a
// number that has been closed here.
void LegacyHttpInputStream::closeSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool LegacyHttpInputStream::open(const wxURL& url) {
    m_lasterror = wxSTREAM_READ_ERROR;  // until the answer's headers have been read
    const wxURL& parsed = url;
    if (parsed.GetError() != wxURL_NOERR)
        return fail("malformed URL");
    if (lowercase(zko::toAnsi(parsed.GetScheme())) != "http")
        return fail("not an http:// URL");
    const std::string host = zko::toAnsi(wxURI::Unescape(parsed.GetServer()));
    std::string port = zko::toAnsi(parsed.GetPort());
    if (port.empty())
        port = "80";
    // The order matters: digits and length are tested before std::stoi, which could otherwise
    // throw. 99999 passes the length test and is refused by the range test.
    if (host.empty() || !allDigits(port) || port.size() > 5 || std::stoi(port) < 1 ||
        std::stoi(port) > 65535)
        return fail("no server name or a bad port in the URL");
    std::string target = zko::toAnsi(parsed.GetPath());
    if (target.empty())
        target = "/";
    if (parsed.HasQuery())
        target += "?" + zko::toAnsi(parsed.GetQuery());

    if (!connectTo(host, port))
        return false;

    // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the
    // port: ::1 with port 8080 gives [::1]:8080. The default port is left out.
    std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != "80")
        hostHeader += ":" + port;
    // Asking in HTTP/1.0 with Connection: close lets the end of the connection mark the end of a
    // body that has no Content-Length.
    const std::string request = "GET " + safeTarget(target) +
                                " HTTP/1.0\r\nHost: " + safeTarget(hostHeader) +
                                "\r\nConnection: close\r\n\r\n";
    if (!sendAll(request) || !readHeaders()) {
        // Some refusals in readHeaders() return false without a reason; they get this general one.
        if (failure_.empty())
            fail("no valid answer");
        closeSocket();
        return false;
    }
    m_lasterror = wxSTREAM_NO_ERROR;
    return true;
}

// Tries the resolved addresses in turn until one connects. The timeout starts anew for each
// address, so two silent ones at 30 seconds can take 60.
bool LegacyHttpInputStream::connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    if (resolved != 0)
        return fail("name " + host + " not resolved (" + ::gai_strerror(resolved) + ")");

    int lastError = 0;
    bool timedOut = false;

    bool connected = false;
    for (addrinfo* a = addresses; a && !connected && !interrupted_.load(); a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        {
            // Publishing the descriptor before testing the flag closes a gap: an interruption
            // either finds fd_ and shuts it down, or has already set the flag tested next.
            std::lock_guard<std::mutex> lock(socketMutex_);
            fd_ = fd;
        }
        if (interrupted_.load())
            break;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            connected = true;
            break;
        }
        // A non-blocking connect normally reports EINPROGRESS; any other error ends this address
        // at once.
        if (errno != EINPROGRESS) {
            lastError = errno;
            closeSocket();
            continue;
        }
        // Wait in short slices, so that an interruption is seen promptly even on platforms where
        // shutting down a connecting socket does not wake its waiter.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
        while (!interrupted_.load()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                timedOut = true;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            // With 12000 ms left this waits 200 ms, with 50 ms left only 50. A timeout or EINTR
            // leads back to the flag and the deadline.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
            if (ready < 0 && errno != EINTR) {
                lastError = errno;
                break;
            }
            if (ready <= 0)
                continue;
            // A socket also turns writable when its connect has failed; SO_ERROR tells the two
            // apart.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                connected = !interrupted_.load();
            else
                lastError = error;
            break;
        }
        // Closed before the next address is tried, because the next socket overwrites fd_ and this
        // one would leak.
        if (!connected)
            closeSocket();
    }
    ::freeaddrinfo(addresses);
    if (!connected) {
        closeSocket();
        if (interrupted_.load())
            return fail("interrupted");
        if (timedOut)
            return fail("no connection to " + host + " port " + port + " within " +
                        std::to_string(timeoutSeconds_) + " s");
        if (lastError == ECONNREFUSED)
            return fail("connection refused by " + host + " port " + port);
        return fail("cannot connect to " + host + " port " + port +
                    (lastError ? " (" + std::string(std::strerror(lastError)) + ")" : ""));
    }

    // From here on the socket blocks, and the kernel bounds each send and receive.
    const int flags = ::fcntl(fd_, F_GETFL);
    timeval timeout{};
    // The limit holds for one call, not the whole transfer: a server that keeps sending a little
    // in time is never cut off. When it expires, the call fails with EAGAIN, which socketFailure()
    // words as missing data.
    timeout.tv_sec = timeoutSeconds_;
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        // The reason is built before closing, since close() may change errno.
        fail(std::string("cannot set up the socket (") + std::strerror(errno) + ")");
        closeSocket();
        return false;
    }
    return true;
}

bool LegacyHttpInputStream::sendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        if (interrupted_.load())
            return false;
        // send() may take only part of the data, so the loop goes on from sent. MSG_NOSIGNAL turns
        // a closed peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(socketFailure("sending the request"));
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Returns the byte count, 0 for an orderly close and -1 for an error, timeout or interruption.
// Callers word a -1 through socketFailure(), which reads errno, so no call that changes errno may
// come between.
long LegacyHttpInputStream::receive(char* buffer, size_t size) {
    while (true) {
        if (interrupted_.load())
            return -1;
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (interrupted_.load())
            return -1;  // a shutdown from interrupt() reads as a close
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

bool LegacyHttpInputStream::readHeaders() {
    std::string data;
    size_t headerEnd = std::string::npos;
    size_t separatorLength = 0;
    char chunk[4096];
    while (headerEnd == std::string::npos) {
        if (data.size() > kMaxHeaderBytes)
            return fail("the answer's headers are too long");
        const long n = receive(chunk, sizeof chunk);
        if (n == 0)
            return fail("the server closed the connection without an answer");
        if (n < 0)
            return fail(socketFailure("waiting for the answer"));
        // The blank line may be split between two reads, so the search steps back three bytes:
        // with 100 bytes held it starts at 97 and still finds a separator whose last byte has just
        // arrived.
        const size_t searchFrom = data.size() > 3 ? data.size() - 3 : 0;
        data.append(chunk, static_cast<size_t>(n));
        const size_t crlf = data.find("\r\n\r\n", searchFrom);
        const size_t lf = data.find("\n\n", searchFrom);
        // The earlier separator wins, so a blank line inside the body is not taken for the end of
        // the headers.
        if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
            headerEnd = crlf;
            separatorLength = 4;
        } else if (lf != std::string::npos) {
            headerEnd = lf;
            separatorLength = 2;
        }
    }

    const std::string head = data.substr(0, headerEnd);
    pending_ = data.substr(headerEnd + separatorLength);
    size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
        size_t lineEnd = head.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = head.size();
        std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lineStart = lineEnd + 1;
        if (first) {
            first = false;
            // "HTTP/1.x 200 OK"
            statusLine_ = line;
            if (line.compare(0, 5, "HTTP/") != 0)
                return fail("not an HTTP answer");
            const size_t space = line.find(' ');
            if (space == std::string::npos)
                return false;
            // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11, and position 12 must be
            // a space or the end of the line; a code of 2000 is refused.
            const std::string code = line.substr(space + 1, 3);
            if (code.size() != 3 || !allDigits(code))
                return false;
            if (line.size() > space + 4 && line[space + 4] != ' ')
                return false;
            status_ = std::stoi(code);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lowercase(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            // Eighteen digits always fit into int64_t, so std::stoll cannot overflow. A repeated
            // header is accepted only with the same value.
            if (!allDigits(value) || value.size() > 18)
                return false;
            const int64_t length = std::stoll(value);
            if (contentLength_ >= 0 && contentLength_ != length)
                return false;
            contentLength_ = length;
        } else if (name == "transfer-encoding") {
            // A coded body (chunked) cannot be taken as the file's content.
            if (lowercase(value) != "identity")
                return false;
        }
    }
    // Only 2xx is accepted, so a redirect is reported as a failure and not followed.
    if (status_ < 200 || status_ > 299) {
        const size_t space = statusLine_.find(' ');
        std::string shown = statusLine_.substr(space + 1, 80);
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        }
        return fail("HTTP status " + shown);
    }
    // Bytes beyond the announced length are not body: with a length of 10 and 25 bytes pending, 15
    // are dropped.
    if (contentLength_ >= 0 && static_cast<int64_t>(pending_.size()) > contentLength_)
        pending_.resize(static_cast<size_t>(contentLength_));
    return true;
}

bool LegacyHttpInputStream::CanRead() const {
    if (interrupted_.load() || fd_ < 0)
        return false;
    if (pendingOffset_ < pending_.size())
        return true;
    // The next read returns at once with end of file, so it counts as readable.
    if (contentLength_ >= 0 && received_ >= contentLength_)
        return true;  // at the end
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Counts bytes already copied to the caller's buffer. Passing the cap sets overLimit_, and later
// reads then fail at their start.
bool LegacyHttpInputStream::admitBody(size_t count) {
    received_ += static_cast<int64_t>(count);
    if (maxBodyBytes_ > 0 && received_ > maxBodyBytes_) {
        overLimit_ = true;
        m_lasterror = wxSTREAM_READ_ERROR;
        return fail("the body is longer than the limit of " + std::to_string(maxBodyBytes_) +
                    " bytes");
    }
    return true;
}

size_t LegacyHttpInputStream::OnSysRead(void* buffer, size_t size) {
    if (interrupted_.load() || fd_ < 0 || overLimit_) {
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
    }
    if (maxBodyBytes_ > 0 && contentLength_ > maxBodyBytes_) {
        overLimit_ = true;  // announced too long: nothing of it is read
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
    }
    size_t limit = size;
    if (maxBodyBytes_ > 0 && contentLength_ < 0) {
        // At most one byte past the cap, which shows that the body is longer.
        const int64_t room = maxBodyBytes_ - received_ + 1;
        // With a cap of 1000, 900 bytes received and a buffer of 4096, room is 101. It never falls
        // below 1, because overLimit_ stops reads once the cap is passed.
        limit = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(size)));
    }
    if (contentLength_ >= 0) {
        const int64_t left = contentLength_ - received_;
        // The end is known from the count alone, so a server that keeps the connection open cannot
        // stall the last read.
        if (left <= 0) {
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        limit = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size)));
    }
    // A zero-length recv() would return 0 and look like a close by the server.
    if (limit == 0)
        return 0;
    // Pending bytes are returned alone, even if they fill only part of the buffer, so data at hand
    // never waits for the socket.
    if (pendingOffset_ < pending_.size()) {
        const size_t n = std::min(limit, pending_.size() - pendingOffset_);
        std::memcpy(buffer, pending_.data() + pendingOffset_, n);
        pendingOffset_ += n;
        return admitBody(n) ? n : 0;
    }
    const long n = receive(static_cast<char*>(buffer), limit);
    if (n > 0)
        return admitBody(static_cast<size_t>(n)) ? static_cast<size_t>(n) : 0;
    // An orderly close ends a body without Content-Length; one with a length still missing bytes
    // was cut short. Errors, timeouts and interruptions are read errors.
    m_lasterror = (n == 0 && contentLength_ < 0) ? wxSTREAM_EOF : wxSTREAM_READ_ERROR;
    if (m_lasterror == wxSTREAM_READ_ERROR) {
        // Zero gets here only when a Content-Length is known, so both numbers in the text are
        // real.
        if (n == 0)
            fail("the body was cut short after " + std::to_string(received_) + " of " +
                 std::to_string(contentLength_) + " bytes");
        else
            fail(socketFailure("reading the body"));
    }
    return 0;
}

// The first reason is kept, as later failures are often its consequences. The constant false lets
// callers report and return in one statement.
bool LegacyHttpInputStream::fail(const std::string& reason) {
    if (failure_.empty())
        failure_ = reason;
    return false;
}

std::string LegacyHttpInputStream::socketFailure(const char* what) const {
    // Asked first, because after a shutdown errno need not say anything about the interruption.
    if (interrupted_.load())
        return "interrupted";
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::string("no data within ") + std::to_string(timeoutSeconds_) + " s while " +
               what;
    return std::string(what) + " failed (" + std::strerror(errno) + ")";
}

}  // namespace zkbench
