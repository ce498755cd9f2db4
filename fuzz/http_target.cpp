// Fuzz target of the HTTP stream's handling of an answer: a server on loopback answers each
// request with the input's bytes and closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <wx/url.h>

#include "fuzz_support.h"
#include "fuzz_target.h"
#include "platform/http_input_stream.h"

namespace zkfuzz {
namespace {

// Answers one connection at a time with `answer`: reads the request, sends the bytes, ends its
// side and waits (briefly) for the client to go.
class AnswerServer {
public:
    AnswerServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ZK_FUZZ_CHECK(listener_ >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ZK_FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
                      0);
        socklen_t length = sizeof address;
        ZK_FUZZ_CHECK(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) ==
                      0);
        port_ = ntohs(address.sin_port);
        ZK_FUZZ_CHECK(::listen(listener_, 4) == 0);
        thread_ = std::thread([this] { serve(); });
        thread_.detach();  // lives as long as the process
    }
    int port() const { return port_; }
    void setAnswer(std::string answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answer = answer_;
            }
            size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t n =
                    ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            ::shutdown(fd, SHUT_WR);
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 2000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string answer_;
    std::thread thread_;
};

}  // namespace

// The first byte picks the cap on the body (0: none); the rest is the server's answer. An
// opened stream had a 2xx status; a body that ends well has its announced length; nothing past
// the cap is handed out; every failure says why.
void fuzzHttpResponse(const uint8_t* data, size_t size) {
    initialiseToolkit();
    static AnswerServer* server = new AnswerServer;
    if (size == 0)
        return;
    const int64_t cap = data[0] == 0 ? 0 : int64_t(data[0]) * 8;
    server->setAnswer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    // One connection cache for every input, as the module has for its downloads.
    static const std::shared_ptr<zkplatform::HttpConnectionCache> connections =
        zkplatform::makeHttpConnectionCache();
    zkplatform::HttpSettings settings;
    settings.timeoutSeconds = 5;
    settings.connections = connections;
    zkplatform::HttpInputStream stream(settings, cap);
    const wxURL url(wxString::Format("http://127.0.0.1:%d/center/simpleversion", server->port()));
    if (!stream.open(url)) {
        ZK_FUZZ_CHECK(!stream.failure().empty());
        return;
    }
    ZK_FUZZ_CHECK(stream.status() >= 200 && stream.status() <= 299);
    int64_t received = 0;
    char buffer[4096];
    while (!stream.Eof()) {
        if (stream.GetLastError() != wxSTREAM_NO_ERROR)
            break;
        stream.Read(buffer, sizeof buffer);
        received += int64_t(stream.LastRead());
    }
    if (cap > 0)
        ZK_FUZZ_CHECK(received <= cap);
    if (stream.Eof() && stream.GetLastError() != wxSTREAM_READ_ERROR) {
        if (stream.GetLength() != wxInvalidOffset)
            ZK_FUZZ_CHECK(received == stream.GetLength());
        ZK_FUZZ_CHECK(!stream.overLimit());
    } else {
        // A body over the cap (announced or not) says so in its failure too.
        ZK_FUZZ_CHECK(!stream.failure().empty());
    }
}

}  // namespace zkfuzz
