#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <wx/stream.h>

class wxURL;

namespace zkbench {
// The downloads' HTTP/1.0 client before libcurl, kept for the transport benchmark's "before" rows.

// The body of one HTTP/1.0 GET, as a toolkit input stream, for the module's download threads.
//
// The toolkit's own HTTP stream cannot be used from a worker thread soundly (docs/platform.md):
// its body reads there have no timeout, its connection cannot be reached to interrupt it while it
// connects and reads the headers, and it reports the end of the stream when the connection is cut
// short. This one
// - bounds every step (connect, send, each receive) by a timeout;
// - can be interrupted from any thread (interrupt()), which ends a blocked step at once;
// - accepts only a 2xx answer, and fails on a body that is not "identity" coded;
// - reports the end of the stream (wxSTREAM_EOF) only when the whole body has arrived: exactly
//   Content-Length bytes, or, without one, everything up to an orderly close. A body cut short,
//   a reset, a timeout or an interruption is a read error (wxSTREAM_READ_ERROR).
// - when given a cap on the body (maxBodyBytes above 0), fails with a read error as soon as the
//   body is known to be longer: an announced Content-Length over the cap fails the first read,
//   and a body without one fails once one byte more than the cap has arrived (overLimit() is
//   then true). Nothing past the cap is handed out.
// Only "http" URLs are fetched; there is no proxy support, and redirects are not followed (a 3xx
// answer fails like any other non-2xx one).
class LegacyHttpInputStream : public wxInputStream {
public:
    // timeoutSeconds: the bound of every step; values below 1 mean 30. maxBodyBytes: the most
    // body bytes accepted; 0 or below for no cap.
    explicit LegacyHttpInputStream(int timeoutSeconds, int64_t maxBodyBytes = 0);
    ~LegacyHttpInputStream() override;
    LegacyHttpInputStream(const LegacyHttpInputStream&) = delete;
    LegacyHttpInputStream& operator=(const LegacyHttpInputStream&) = delete;

    // Connects to the URL's server, sends the request and reads the answer's status line and
    // headers. True when the server answered with a 2xx status and a body that can be read;
    // false otherwise (malformed or non-http URL, name not resolved, connection refused or timed
    // out, a malformed or non-2xx answer, interrupted). Call once.
    bool open(const wxURL& url);

    // Unblocks whatever the stream is doing and makes it fail from now on. Any thread.
    void interrupt();

    // True once the body turned out longer than the cap; reads fail from then on.
    bool overLimit() const { return overLimit_; }
    int64_t maxBodyBytes() const { return maxBodyBytes_; }

    // HTTP status of the answer, 0 before one was read.
    int status() const { return status_; }

    // Why open() or a read failed, in words ("connection refused", "HTTP status 404 Not Found",
    // "no answer within 30 s", ...); empty while nothing has failed. The reading thread only.
    const std::string& failure() const { return failure_; }

    // The announced Content-Length, or wxInvalidOffset when the server announced none.
    wxFileOffset GetLength() const override {
        return contentLength_ < 0 ? wxInvalidOffset : contentLength_;
    }
    bool IsSeekable() const override { return false; }
    // True when a read would not block.
    bool CanRead() const override;

protected:
    size_t OnSysRead(void* buffer, size_t size) override;

private:
    bool connectTo(const std::string& host, const std::string& port);
    bool sendAll(const std::string& data);
    bool readHeaders();
    // recv() with the timeout; returns bytes received, 0 at an orderly close, -1 on failure.
    long receive(char* buffer, size_t size);
    void closeSocket();
    // Records the first failure's reason (see failure()) and returns false.
    bool fail(const std::string& reason);
    // The reason of a failed send or receive: errno, the timeout or the interruption.
    std::string socketFailure(const char* what) const;
    // Counts `count` more body bytes; false (and the stream failed) when they pass the cap.
    bool admitBody(size_t count);

    const int timeoutSeconds_;
    const int64_t maxBodyBytes_;
    bool overLimit_ = false;
    std::mutex socketMutex_;  // guards fd_ against interrupt() from another thread
    int fd_ = -1;
    std::atomic<bool> interrupted_{false};
    int status_ = 0;
    int64_t contentLength_ = -1;
    int64_t received_ = 0;  // body bytes handed out so far
    std::string pending_;   // body bytes that arrived with the headers
    size_t pendingOffset_ = 0;
    std::string statusLine_;
    std::string failure_;
};

}  // namespace zkbench
