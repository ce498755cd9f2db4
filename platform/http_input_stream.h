#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <wx/stream.h>

#include "platform/http_stream.h"

class wxURL;

namespace zkplatform {

// The body of one HTTP GET, as a toolkit input stream, for the module's download threads, on
// libcurl (docs/internals/platform.md): the transport behind HttpStream (platform/http_stream.h)
// that makeHttpStream() gives unless the settings name another factory.
//
// - http:// and https:// URLs; https with full verification (chain and host name) against the
//   system's store and the settings' CA file. HTTP/1.1 with keep-alive: streams given one
//   connection cache (HttpSettings::connections; the module gives all of its streams one) draw
//   their connections, TLS sessions and resolved names from it, so consecutive downloads from one
//   server reuse a connection.
// - Redirects (301, 302, 303, 307, 308) are followed up to 5 times, never from https to http.
// - Every step is bounded by the timeout: the connection (name, TCP, TLS, proxy tunnel), and
//   each wait for the answer or for more of the body. An answer that arrives slower than the
//   lowest speed fails as well (a server that trickles).
// - interrupt() may be called from any thread; it ends whatever the stream is doing at once.
// - Only a 2xx answer opens the stream; chunked bodies are decoded.
// - The end of the stream (wxSTREAM_EOF) is reported only when the whole body has arrived:
//   exactly Content-Length bytes, the last chunk, or without either everything up to an orderly
//   close. A body cut short, a reset, a timeout or an interruption is a read error
//   (wxSTREAM_READ_ERROR).
// - With a cap on the body (maxBodyBytes above 0), an announced Content-Length over the cap
//   fails the first read, and a body without one fails once one byte more than the cap has
//   arrived (overLimit() is then true). Nothing past the cap is handed out.
// - requestRest() before open() asks for the rest of an entity of which the caller holds the
//   first bytes, guarded by the validator the server sent for them (If-Range). A server that
//   sends the rest (206 from exactly that offset) continues it; one that ignores ranges or whose
//   entity changed sends the whole body, and a range it cannot satisfy (416) is asked for again
//   without one. bodyOffset() tells which body arrived.
//
// One reading thread uses the stream from construction to destruction; only interrupt() is for
// other threads. The stream itself takes no lock; libcurl's shared cache is guarded by the locks
// its share interface requires. The stream reaches nothing through a static: what it uses comes
// from its settings and lives as long as it does.
class HttpInputStream : public HttpStream {
public:
    // timeoutSeconds: see HttpSettings. maxBodyBytes: the most body bytes accepted; 0 or below
    // for no cap.
    explicit HttpInputStream(int timeoutSeconds, int64_t maxBodyBytes = 0);
    explicit HttpInputStream(const HttpSettings& settings, int64_t maxBodyBytes = 0);
    ~HttpInputStream() override;
    HttpInputStream(const HttpInputStream&) = delete;
    HttpInputStream& operator=(const HttpInputStream&) = delete;

    // Asks for the entity from byte `offset` on, if it still has `validator` (an ETag or a
    // Last-Modified date, as validator() gave it). Before open(); offset 0 or an empty validator
    // asks for the whole entity.
    void requestRest(int64_t offset, const std::string& validator) override;
    // If-None-Match / If-Modified-Since (platform/http_stream.h). A 304 answer opens the stream
    // with no body (Eof() at once) and notModified() true; a 304 to a request that asked for no
    // such thing fails it as any other status outside 2xx.
    void requestIfChanged(const std::string& entityTag, const std::string& lastModified) override;
    bool notModified() const override { return notModified_; }
    std::string entityTag() const override { return entityTag_; }
    std::string lastModified() const override { return lastModified_; }
    std::string retryAfter() const override { return retryAfter_; }

    // Sends the request and reads the answer's status and headers, following redirects. True
    // when the server answered with a 2xx status and a body that can be read; false otherwise
    // (malformed URL or another scheme, name not resolved, connection refused or timed out, a
    // failed TLS verification, a proxy's refusal, a non-2xx answer, too many or a downgrading
    // redirect, interrupted). Call once.
    bool open(const wxURL& url) override;

    // False when the toolkit found the URL malformed (an https URL is not: the toolkit has no
    // protocol of that name, and libcurl parses it).
    static bool mayOpen(const wxURL& url);

    // Unblocks whatever the stream is doing and makes it fail from now on. Any thread.
    void interrupt() override;

    // True once the body turned out longer than the cap; reads fail from then on.
    bool overLimit() const override { return overLimit_; }
    int64_t maxBodyBytes() const { return maxBodyBytes_; }

    // HTTP status of the last answer read (also one that failed the stream, but for 1xx and for
    // a proxy's refusal of a tunnel), 0 before one was read.
    int status() const override { return status_; }

    // Where in the entity the body starts: the requested offset when the server sent the rest,
    // 0 for the whole entity.
    int64_t bodyOffset() const override { return bodyOffset_; }
    // The whole entity's size: Content-Length of a whole body, the total of a continued one's
    // Content-Range; -1 when unknown.
    int64_t entityLength() const override { return entityLength_; }
    // The answer's strong ETag, else its Last-Modified date; empty when it had neither. What
    // requestRest() takes to continue this entity later.
    const std::string& validator() const override { return validator_; }

    // Why open() or a read failed, in words ("connection refused by 127.0.0.1 port 8080",
    // "HTTP status 404 Not Found", "no data within 30 s while reading the body", ...); empty
    // while nothing has failed. The reading thread only.
    const std::string& failure() const override { return cause_.words; }
    // The first failure as a value: a transport cause (with libcurl's code and errno where they
    // apply) or a server cause (with the HTTP status), and failure()'s words. The stage is
    // zkcauses::Stage::NoFailure while nothing has failed. The reading thread only.
    zkcauses::Cause cause() const override { return cause_; }

    // The body's announced length, or wxInvalidOffset when the server announced none.
    wxFileOffset GetLength() const override {
        return contentLength_ < 0 ? wxInvalidOffset : contentLength_;
    }
    bool IsSeekable() const override { return false; }
    // True when a read would not block.
    bool CanRead() const override;

    struct Transfer;  // the libcurl side (http_input_stream.cpp)

protected:
    size_t OnSysRead(void* buffer, size_t size) override;

private:
    // Starts the request for `url` (one hop). False (and the stream failed) when it cannot.
    bool startHop(const std::string& url);
    // Drives the transfer until the final answer's headers are in (open) or until body bytes
    // are buffered or the transfer is over (reads). False when it failed.
    bool pumpUntilHeaders();
    // Reads: what arrives goes into `direct` (up to `room` bytes) first, the rest into the
    // stream's own buffer.
    bool pumpUntilData(char* direct, size_t room);
    // One round of libcurl's work, then, unless the transfer is over or what is wanted is there,
    // one wait of at most `waitMs`; false on a failure (the receive timeout included).
    enum class Wanted { Headers, Data, End };
    bool step(int waitMs, Wanted wanted);
    // The cause of the finished transfer's libcurl result; transferResult() without what the
    // server's TLS handshake showed, describeResult() without libcurl's code and errno.
    zkcauses::Cause transferFailure() const;
    zkcauses::Cause transferResult() const;
    zkcauses::Cause describeResult(int osError) const;
    // Evaluates the final headers of a hop: redirect, range answer, status. Returns 1 when the
    // stream is open, 0 when another hop was started, -1 on failure.
    int takeHeaders();
    // False (and the stream failed) when the hop's answer came slower than the lowest speed over
    // the last whole window.
    bool keepsLowestSpeed();
    // Records the first failure (see cause()) and returns false.
    bool fail(zkcauses::Cause cause);
    template <typename Value>
    bool fail(Value value, std::string words) {
        return fail(zkcauses::Cause(value, std::move(words)));
    }
    // Counts `count` more body bytes; false (and the stream failed) when they pass the cap.
    bool admitBody(size_t count);

    const int timeoutSeconds_;
    const int64_t maxBodyBytes_;
    const std::string caFile_;
    const std::string proxySetting_;
    const bool reuseConnections_;
    const int64_t lowSpeedBytes_;
    const int lowSpeedSeconds_;
    std::unique_ptr<Transfer> transfer_;
    std::atomic<bool> interrupted_{false};
    bool overLimit_ = false;
    bool opened_ = false;
    int status_ = 0;
    int64_t contentLength_ = -1;
    int64_t received_ = 0;  // body bytes handed out so far
    int64_t rangeOffset_ = 0;
    std::string rangeValidator_;
    int64_t bodyOffset_ = 0;
    int64_t entityLength_ = -1;
    std::string validator_;
    std::string ifNoneMatch_;
    std::string ifModifiedSince_;
    bool notModified_ = false;
    std::string entityTag_;
    std::string lastModified_;
    std::string retryAfter_;
    zkcauses::Cause cause_;
};

}  // namespace zkplatform
