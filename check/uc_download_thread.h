#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>
#include <wx/url.h>

#include "platform/http_stream.h"
#include "zko/thread_helper.h"

class wxEvtHandler;

// Fetches one update-center archive over HTTP on a worker thread and writes it to a local file,
// then queues one completion event (check/uc_events.h) for `handler`: the version-list events
// when isSimpleVersion is true, the registry events otherwise.
//
// The download is the update run's as well (platform/http_download.h: "Cannot connect to <url>"
// when the stream does not open, then "Download of <url> failed: <cause>"). It succeeds only
// when the server answered 2xx and the whole body arrived (exactly its Content-Length, or up to
// an orderly close without one) and was written. Every network step is bounded by the module's
// download timeout (downloadTimeoutSeconds(), service/host_access.h). KillThread() interrupts a
// blocked step at once; a download stopped that way queues no event, since nobody waits for it
// any more.
//
// The body is capped (maxArchiveBytes()): a longer one fails the download, with a cause line
// naming the cap ("Download of <url> failed: the body is longer than the limit of <n> bytes"), and
// no more than the cap reaches the file.
//
// A failure event carries the cause in its string, and 1 in its int when the body was longer than
// the cap. A thread that cannot be started queues the failure event at once, as a download that
// failed would. Every event carries the thread's serial() in its extra long, so that the controller
// can tell the events of its current download from those of one it has replaced.
//
// Created, and started at once, on the main thread; shared by reference count; the last release
// stops the thread and waits for it.
class UCDownloadThread : public zko::ThreadHelper {
public:
    // An answer's validators: what a conditional request sends back (If-None-Match,
    // If-Modified-Since). Both empty: the request is not conditional.
    struct Validators {
        std::string entityTag;
        std::string lastModified;
        bool empty() const { return entityTag.empty() && lastModified.empty(); }
    };

    // The most bytes an archive of the check may have: far more than any real one holds (the
    // version list's file is at most 16 MiB, a registry's artifact list at most 64 MiB).
    static constexpr int64_t kMaxSimpleVersionArchiveBytes = 32 * 1024 * 1024;
    static constexpr int64_t kMaxRegistryArchiveBytes = 128 * 1024 * 1024;
    static int64_t maxArchiveBytes(bool simpleVersion) {
        return simpleVersion ? kMaxSimpleVersionArchiveBytes : kMaxRegistryArchiveBytes;
    }

    // maxBytes above 0 replaces the cap of maxArchiveBytes() (a signature file's, or the size a
    // signed statement gives the registry); capName, when given, says what that cap is in the
    // cause line ("the size the signed statement gives it").
    // `ifChanged`, when not empty, makes the request conditional: a 304 answer is a success that
    // leaves the local file as it is (notModified()).
    UCDownloadThread(wxEvtHandler* handler, bool isSimpleVersion, const wxString& localFile,
                     const wxString& url, int64_t maxBytes = 0, const char* capName = nullptr,
                     Validators ifChanged = Validators());
    ~UCDownloadThread() override;

    int Entry() override;
    void onKilled() override;

    // Unique in the process; the extra long of every completion event this thread queues.
    long serial() const { return serial_; }
    // Why the download failed, with the words of its cause line. Set before the failure event is
    // queued; read on the main thread once that event is handled.
    const zkcauses::Cause& failure() const { return failure_; }
    // The lines it logged of its failure, in order (zkplatform::HttpDownload::told()); read as
    // failure() is.
    const std::vector<std::string>& told() const { return told_; }
    // Like failure(), set before the completion event is queued and read once it is handled:
    // the server answered 304 to the conditional request; the answer's validators; its
    // Retry-After header (a failure's, mostly); the SHA-256 (hex) of the body written.
    bool notModified() const { return notModified_; }
    const Validators& validators() const { return validators_; }
    const std::string& retryAfter() const { return retryAfter_; }
    const std::string& bodySha256() const { return bodySha256_; }

    wxEvtHandler* handler;  // receives the completion event; no reference held
    wxURL url;
    wxString localFile;
    bool isSimpleVersion;

private:
    // Queues the completion event for the outcome.
    void queueCompletion(bool succeeded, const std::string& cause = std::string(),
                         bool overLimit = false);

    long serial_;
    zkcauses::Cause failure_;
    std::vector<std::string> told_;
    std::string path_;                   // localFile, converted on the main thread
    zkplatform::HttpSettings settings_;  // read from the host on the main thread, at construction
    int64_t maxBytes_;
    std::string capName_;
    Validators ifChanged_;
    bool notModified_ = false;
    Validators validators_;
    std::string retryAfter_;
    std::string bodySha256_;
    // Set once the body has done its work (the event, if any, is queued): a release after that
    // is an ordinary end, not a kill.
    std::atomic<bool> finished_{false};
};
