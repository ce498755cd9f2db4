#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wx/stream.h>

#include "causes/causes.h"

class wxURL;

namespace zkplatform {

// The connections, TLS sessions and resolved names that streams share (a libcurl share with the
// locks its share interface requires). Any number of streams on any threads may use one at once.
// Shared by reference count: every stream holds a reference from its construction to its end,
// so the cache goes only with its last user, whoever made it.
class HttpConnectionCache;
std::shared_ptr<HttpConnectionCache> makeHttpConnectionCache();

class HttpStreamFactory;

// How the downloads reach their servers; read once on the main thread (service/host_access.h)
// and handed to each download thread, which makes its stream from them (makeHttpStream()).
struct HttpSettings {
    // The bound of every step (connect, and each wait for data); values below 1 mean 30.
    int timeoutSeconds = 30;
    // A PEM file of extra trusted certificate authorities, on top of the system's store; empty
    // for the system's store alone.
    std::string caFile;
    // The proxy of every download ("http://user:password@host:port"); empty for the environment's
    // (http_proxy, https_proxy, all_proxy, upper-case too, minus no_proxy).
    std::string proxy;
    // False: every stream opens a connection of its own and keeps none (for comparisons).
    bool reuseConnections = true;
    // The lowest speed: an answer (its headers and body) that brings fewer than
    // lowSpeedBytesPerSecond bytes a second on average over lowSpeedSeconds seconds of waiting
    // fails the stream; 0 bytes (or seconds below 1) for no lowest speed.
    int64_t lowSpeedBytesPerSecond = 100;
    int lowSpeedSeconds = 60;
    // The cache the stream draws its connections from, and keeps alive while it runs; empty for
    // one of the stream's own, shared with no other stream.
    std::shared_ptr<HttpConnectionCache> connections{};
    // What makes the streams: empty for the libcurl stream (platform/http_input_stream.h), the
    // one every download uses but the tests' scripted transports.
    std::shared_ptr<const HttpStreamFactory> streams{};
};

// The body of one HTTP GET as the download threads read it: what the transport offers them. A
// toolkit input stream: Read() hands out the body, Eof() is true only once the whole body has
// arrived, and any failure is a read error (GetLastError() other than wxSTREAM_NO_ERROR and
// wxSTREAM_EOF) whose words failure() gives.
//
// One reading thread uses a stream from construction to destruction; only interrupt() is for
// other threads.
class HttpStream : public wxInputStream {
public:
    // Asks for the entity from byte `offset` on, if it still has `validator` (an ETag or a
    // Last-Modified date, as validator() gave it). Before open(); offset 0 or an empty validator
    // asks for the whole entity.
    virtual void requestRest(int64_t offset, const std::string& validator) = 0;
    // Asks for the entity only if it is no longer the one the caller keeps: If-None-Match with
    // `entityTag`, If-Modified-Since with `lastModified` (either may be empty; both empty ask
    // for the entity as usual). Before open(). A server whose entity is unchanged answers 304,
    // which opens the stream with notModified() true and no body.
    virtual void requestIfChanged(const std::string& /*entityTag*/,
                                  const std::string& /*lastModified*/) {}

    // Sends the request and reads the answer's status and headers. True when the server answered
    // with a 2xx status and a body that can be read; false otherwise (failure() says why). Call
    // once.
    virtual bool open(const wxURL& url) = 0;

    // Unblocks whatever the stream is doing and makes it fail from now on. Any thread.
    virtual void interrupt() = 0;

    // True once the body turned out longer than the stream's cap; reads fail from then on.
    virtual bool overLimit() const = 0;
    // HTTP status of the last answer read, 0 before one was read.
    virtual int status() const = 0;
    // Where in the entity the body starts: the requested offset when the server sent the rest,
    // 0 for the whole entity.
    virtual int64_t bodyOffset() const = 0;
    // The whole entity's size; -1 when unknown.
    virtual int64_t entityLength() const = 0;
    // The answer's validator (strong ETag, else Last-Modified); empty when it had none.
    virtual const std::string& validator() const = 0;
    // True when open() met a 304 answer to requestIfChanged(): the caller's copy is current.
    virtual bool notModified() const { return false; }
    // The answer's ETag (strong or weak) and Last-Modified date as the server sent them, what
    // requestIfChanged() takes later; empty when it sent none.
    virtual std::string entityTag() const { return std::string(); }
    virtual std::string lastModified() const { return std::string(); }
    // The Retry-After header of the last answer read (a 429 or 503 that failed open(), say),
    // as the server sent it; empty when it sent none.
    virtual std::string retryAfter() const { return std::string(); }
    // Why open() or a read failed, in words; empty while nothing has failed.
    virtual const std::string& failure() const = 0;
    // The same as a value (causes/causes.h), with libcurl's code, errno and the HTTP status where
    // a stream knows them; a stream that does not classify its failures gives an unclassified
    // transport cause with failure()'s words.
    virtual zkcauses::Cause cause() const {
        return failure().empty() ? zkcauses::Cause()
                                 : zkcauses::Cause(zkcauses::TransportCause::Other, failure());
    }
};

// Makes the streams of the downloads. Called on the download threads, several at once.
class HttpStreamFactory {
public:
    virtual ~HttpStreamFactory() = default;
    // A stream over `settings` (all but `streams`) whose body is capped at maxBodyBytes (0 or
    // below: no cap).
    virtual std::unique_ptr<HttpStream> make(const HttpSettings& settings,
                                             int64_t maxBodyBytes) const = 0;
};

// The seconds a Retry-After value asks the client to wait from `now` (seconds since the epoch):
// delay-seconds, or an HTTP date (a date in the past is 0). -1 for a value that is neither.
int64_t retryAfterSeconds(const std::string& value, int64_t now);

// The stream settings.streams makes; the libcurl stream when it names no factory.
std::unique_ptr<HttpStream> makeHttpStream(const HttpSettings& settings, int64_t maxBodyBytes = 0);

}  // namespace zkplatform
