#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_stream.h"

class wxURL;

namespace zkplatform {

// One download of a URL into a local file, on a download thread: what the check's and the update
// run's download threads share (check/uc_download_thread.h, update/af_download_thread.h). It makes
// the stream from the settings' factory (makeHttpStream()), opens it, copies the body into the
// output file with the system's calls (nothing reaches the toolkit's log from the thread), heeds
// the thread's stop indicator between blocks, and keeps the one cause of a failure, which
// logFailure() writes as "Download of <url> failed: <cause>". The threads keep their events,
// their caps and what they do with the bytes.
//
// "Cannot connect to <url>" (level 5) is written whenever the stream cannot be opened: a malformed
// URL, a server that cannot be reached, or one whose answer gives no body to read (a non-2xx
// status); the failure line that follows names which. A stopped download writes neither line.
//
// The download thread alone uses the object; the interrupter it installs (through the slot given
// to the constructor) ends a blocked step from the thread that stops it.
class HttpDownload {
public:
    // Installs the function that ends whatever the download is blocked on (empty: clears it):
    // the thread's zko::ThreadHelper::setInterrupter.
    using InterrupterSlot = std::function<void(std::function<void()>)>;

    // `path`: the local file (narrow); `stopRequested`: the thread's stop indicator. Nothing is
    // done before open().
    HttpDownload(const HttpSettings& settings, const wxURL& url, std::string path,
                 const std::atomic<int>& stopRequested, InterrupterSlot interrupter);
    // end().
    ~HttpDownload();
    HttpDownload(const HttpDownload&) = delete;
    HttpDownload& operator=(const HttpDownload&) = delete;

    // Makes the stream (its body capped at maxBodyBytes, 0 for no cap), asks for the entity from
    // restOffset on when a validator is given (HttpStream::requestRest), and opens it. False when
    // the URL is malformed or the stream does not open: the cause is kept and, unless the thread
    // was stopped, "Cannot connect to <url>" is logged.
    bool open(int64_t maxBodyBytes = 0, int64_t restOffset = 0, const std::string& validator = {});
    // Before open(): asks for the entity only if it changed since the copy with these
    // validators (HttpStream::requestIfChanged). After open(): notModified() is true when the
    // server answered 304 (the stream is open, with no body; the output is not to be touched).
    void askIfChanged(std::string entityTag, std::string lastModified) {
        ifNoneMatch_ = std::move(entityTag);
        ifModifiedSince_ = std::move(lastModified);
    }
    bool notModified() const { return notModified_; }
    // What open() learnt of the answer, whether or not it opened: its validators and its
    // Retry-After header, as the server sent them.
    const std::string& entityTag() const { return entityTag_; }
    const std::string& lastModified() const { return lastModified_; }
    const std::string& retryAfter() const { return retryAfter_; }
    // The open stream (after open() returned true, until end()).
    HttpStream& stream() const { return *stream_; }
    // The whole entity's size as the server gave it; -1 when it gave none.
    int64_t entityLength() const;

    // The output: createOutput() creates the local file or empties it; useOutput() takes a
    // descriptor the caller opened for it (read and write, positioned where the body goes), -1
    // when it could not (errno tells why). False, with the cause "cannot create <path> (<why>)",
    // when there is none.
    bool createOutput();
    bool useOutput(int fd);

    // Reads the body in reads of up to `size` bytes into `buffer` and writes each to the output,
    // until its end, a failure or a stop. The entity's bytes are counted from the stream's
    // bodyOffset() (the bytes an earlier attempt kept); with maxBytes above 0, a body whose
    // entity is announced longer, or that would grow past it, stops before those bytes are
    // written (overLimit()). `wrote` is called after each write with the bytes written. True when
    // the whole body arrived and was written; false with the cause kept otherwise.
    bool copy(char* buffer, size_t size, uint64_t maxBytes,
              const std::function<void(const char*, size_t)>& wrote = {});
    // The entity's bytes the output holds: the kept ones and those copy() wrote.
    uint64_t bytes() const { return bytes_; }
    // The body is longer than the cap (copy()'s or the stream's).
    bool overLimit() const { return overLimit_; }

    // Closes the output. A close that fails fails a download that had `succeeded` ("cannot write
    // <path> (<why>)"). Returns whether the download succeeded in the end.
    bool closeOutput(bool succeeded);
    // Lets go of the stream (and of its connection) and of an output left open. Idempotent.
    void end();

    bool stopped() const { return stop_.load() != 0; }
    // Replaces the cause of the failure: its words alone (of the same kind), or the cause as a
    // value.
    void fail(std::string cause) { cause_.words = std::move(cause); }
    void fail(zkcauses::Cause cause) { cause_ = std::move(cause); }
    const std::string& cause() const { return cause_.words; }
    // The cause as a value (causes/causes.h): the stream's, with its codes; a file's, with errno;
    // the cap's; or what fail() gave.
    const zkcauses::Cause& failure() const { return cause_; }
    // "Download of <url> failed: <cause>" (level 5), unless the thread was stopped.
    void logFailure();
    // Logs a line that says why the download failed (level 5) and keeps it.
    void tell(const std::string& line);
    // The lines that tell() and the failure lines logged, in order: the thread hands them to the
    // main thread with its outcome, for the run's report.
    const std::vector<std::string>& told() const { return told_; }

private:
    // Takes the stream's failure as the cause (`otherwise` when it gave none).
    void takeTransportFailure(zkcauses::Cause otherwise);

    const HttpSettings& settings_;
    const wxURL& url_;
    const std::string path_;
    const std::atomic<int>& stop_;
    std::vector<std::string> told_;
    InterrupterSlot interrupter_;
    std::unique_ptr<HttpStream> stream_;
    int output_ = -1;
    uint64_t bytes_ = 0;
    bool overLimit_ = false;
    std::string ifNoneMatch_;
    std::string ifModifiedSince_;
    bool notModified_ = false;
    std::string entityTag_;
    std::string lastModified_;
    std::string retryAfter_;
    zkcauses::Cause cause_{zkcauses::TransportCause::MalformedUrl, "malformed URL"};
};

}  // namespace zkplatform
