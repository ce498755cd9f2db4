/*
 * Runs one HTTP download from opening the stream to a closed local file, keeping a single cause
 * when a step fails. open() must succeed and an output must be set before copy(), which moves the
 * body block by block; closeOutput() then gives the final verdict. The stream, the output
 * descriptor and the cause are shared by these steps, and end() releases the first two at whatever
 * point the download stopped.
 */
#include "platform/http_download.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <wx/url.h>

#include "platform/file_io.h"
#include "platform/http_input_stream.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace zkplatform {

namespace {

// The error number is passed in rather than read here, because building the text could change
// errno. A full disk gets its own kind; other errors count as a failed write, also when creating
// the file.
zkcauses::Cause systemCause(const char* what, const std::string& path, int error) {
    zkcauses::Cause cause(
        error == ENOSPC ? zkcauses::FileCause::SpaceExhausted : zkcauses::FileCause::WriteFailed,
        std::string(what) + " " + path + " (" + std::strerror(error) + ")");
    cause.osError = error;
    return cause;
}

}  // namespace

HttpDownload::HttpDownload(const HttpSettings& settings, const wxURL& url, std::string path,
                           const std::atomic<int>& stopRequested, InterrupterSlot interrupter)
    : settings_(settings),
      url_(url),
      path_(std::move(path)),
      stop_(stopRequested),
      interrupter_(std::move(interrupter)) {}

HttpDownload::~HttpDownload() {
    end();
}

bool HttpDownload::open(int64_t maxBodyBytes, int64_t restOffset, const std::string& validator) {
    // The tests' seam: the moment before the stream takes its connection cache (a no-op unless
    // the environment sets it).
    holdPoint(zko::toAnsi(url_.GetURL()));
    if (HttpInputStream::mayOpen(url_)) {
        stream_ = makeHttpStream(settings_, maxBodyBytes);
        stream_->requestRest(restOffset, validator);
        stream_->requestIfChanged(ifNoneMatch_, ifModifiedSince_);
        // A stop that came before is carried out at once by the slot.
        HttpStream* const stream = stream_.get();
        // Installed before the stream opens, since opening can already block. The function holds a
        // bare pointer, so it must be cleared before the stream is destroyed, as end() does.
        interrupter_([stream] { stream->interrupt(); });
        const bool opened = stream_->open(url_);
        notModified_ = opened && stream_->notModified();
        // Copied out before end() drops the stream, so that a refused request still yields its
        // Retry-After value.
        entityTag_ = stream_->entityTag();
        lastModified_ = stream_->lastModified();
        retryAfter_ = stream_->retryAfter();
        if (opened)
            return true;
        // Must come before end(), because it reads the failure from the stream.
        takeTransportFailure({zkcauses::ServerCause::NoValidAnswer, "the server gave no answer"});
        end();
    } else {
        cause_ = {zkcauses::TransportCause::MalformedUrl, "malformed URL"};
    }
    // No stream: the URL is malformed, no server answered, or its answer has no body to read.
    if (!stopped())
        tell("Cannot connect to " + zko::toAnsi(url_.GetURL()));
    return false;
}

int64_t HttpDownload::entityLength() const {
    return stream_ ? stream_->entityLength() : -1;
}

bool HttpDownload::createOutput() {
    return useOutput(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

// Takes over the descriptor, which closeOutput() or end() later closes.
bool HttpDownload::useOutput(int fd) {
    if (fd < 0) {
        cause_ = systemCause("cannot create", path_, errno);
        return false;
    }
    output_ = fd;
    return true;
}

bool HttpDownload::copy(char* buffer, size_t size, uint64_t maxBytes,
                        const std::function<void(const char*, size_t)>& wrote) {
    HttpStream& input = *stream_;
    // A resumed body starts at the bytes already kept; a negative offset counts as 0.
    bytes_ = static_cast<uint64_t>(std::max<int64_t>(input.bodyOffset(), 0));
    const int64_t announced = input.entityLength();
    // An unknown length (-1) passes here and is left to the check in the loop. A length equal to
    // the limit is allowed.
    overLimit_ = maxBytes > 0 && announced >= 0 && static_cast<uint64_t>(announced) > maxBytes;
    while (!overLimit_ && !input.Eof()) {
        if (input.GetLastError() != wxSTREAM_NO_ERROR || stopped())
            break;
        input.Read(buffer, size);
        const size_t count = input.LastRead();
        // An empty read decides nothing itself; the loop's conditions tell the end of the body
        // from an error or a stop.
        if (count == 0)
            continue;
        // With 1000 bytes kept, a limit of 1200 and a block of 500, 1500 exceeds the limit:
        // nothing of the block is written and bytes_ stays 1000.
        if (maxBytes > 0 && bytes_ + count > maxBytes) {
            overLimit_ = true;
            break;
        }
        if (!writeAll(output_, buffer, count)) {
            cause_ = systemCause("cannot write", path_, errno);  // a full disk, for example
            return false;
        }
        bytes_ += count;
        if (wrote)
            wrote(buffer, count);
    }
    if (input.overLimit())
        overLimit_ = true;
    if (overLimit_) {
        // The stream's cap names itself; this one is named alike.
        if (input.overLimit())
            takeTransportFailure({zkcauses::ServerCause::BodyTooLong, ""});
        else
            cause_ = {zkcauses::ServerCause::BodyTooLong, "the body is longer than the limit of " +
                                                              std::to_string(maxBytes) + " bytes"};
        return false;
    }
    // The loop also ends on an error or a stop, so only the stream's end proves that the whole
    // body came.
    if (input.Eof())
        return true;
    takeTransportFailure({zkcauses::TransportCause::BodyCutShort, "the body did not arrive"});
    return false;
}

bool HttpDownload::closeOutput(bool succeeded) {
    if (output_ < 0)
        return succeeded;
    const int fd = output_;
    // Cleared before closing, so that end() cannot close the same number again after it may have
    // been reused.
    output_ = -1;
    if (::close(fd) == 0)
        return succeeded;
    // A download that had already failed keeps its earlier cause.
    if (succeeded)
        cause_ = systemCause("cannot write", path_, errno);
    return false;
}

void HttpDownload::end() {
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    if (stream_) {
        // The interrupter goes first, so a stop from another thread cannot reach a destroyed
        // stream.
        interrupter_({});
        stream_.reset();
    }
}

void HttpDownload::logFailure() {
    if (!stopped())
        tell("Download of " + zko::toAnsi(url_.GetURL()) + " failed: " + cause_.words);
}

void HttpDownload::tell(const std::string& line) {
    zko::logLine(5, line);
    told_.push_back(line);
}

// Needs a live stream. Its own failure is more exact, so `otherwise` serves only when it reports
// none.
void HttpDownload::takeTransportFailure(zkcauses::Cause otherwise) {
    cause_ = stream_->failure().empty() ? std::move(otherwise) : stream_->cause();
}

}  // namespace zkplatform
