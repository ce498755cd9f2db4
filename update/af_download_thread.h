#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>
#include <wx/url.h>

#include "platform/http_stream.h"
#include "trust/sha256.h"
#include "zko/thread_helper.h"

class wxEvtHandler;
class PartialDownload;

namespace zkplatform {
class HttpDownload;
}

// The largest artifact the update run downloads. A larger announced size, or a body without one
// that grows beyond it, fails the download.
constexpr uint64_t kMaxArtifactBytes = uint64_t{16} * 1024 * 1024 * 1024;
// The cap in force: kMaxArtifactBytes unless a test set another (0 restores it). Read by each
// thread when it is created.
uint64_t maxArtifactBytes();
void setMaxArtifactBytesForTesting(uint64_t bytes);

// Fetches one artifact archive over HTTP on a worker thread into a local file and reports through
// `handler`'s pending-event queue (update/af_events.h): one EVT_AF_SIZE after the connection was
// made, EVT_AF_PROGRESS for the blocks written, and at the end EVT_AF_DOWNLOADED or EVT_AF_FAILED.
// A failure is logged at level 5 ("Download of <url> failed: <cause>"; before it "Cannot connect
// to <url>" when the stream did not open, platform/http_download.h, "Download stopped: <url> is
// longer than the limit of <n> bytes" past the cap), and EVT_AF_FAILED carries the cause as its
// string.
// A receive takes up to 32 blocks of 8092 bytes at once, and the blocks written are counted as
// 8092-byte blocks (the last may be shorter). Progress is coalesced: blocks written while an
// earlier progress event is still queued add to that event (takeProgressBlocks()) instead of
// queuing another, and a new event is queued at most every 20 ms, so a fast download neither
// floods the main thread's queue nor wakes it for every receive; every block is counted before
// the final event is handled.
//
// The download is the check's (platform/http_download.h, on the stream the settings' factory
// makes, platform/http_stream.h): it succeeds only when the server answered 2xx, the whole body
// arrived and every byte was written. Each network step is bounded by the module's download
// timeout. A download stopped by KillThread() queues no final event and logs nothing but the
// level-7 "is killed" line: nobody waits for its outcome. The hash is computed here, on the bytes
// as the transport hands them out, so any transport behind that seam is checked alike (a continued
// body: the kept bytes first, hashed when they were checked before they were continued). What
// arrived is checkpointed while the body arrives, kept beside the local file when the attempt
// fails, stops or is killed, and continued by the next attempt for the same URL
// (update/partial_download.h); the whole entity must arrive (the server's length, where it gave
// one) before it counts. It is not synced: only what is unpacked from it is, at the run's commit
// (docs/internals/update-run.md).
//
// Created, and started at once, on the main thread; shared by reference count; the last release
// stops the thread and waits for it.
class AFDownloadThread : public zko::ThreadHelper {
public:
    // With `expected` (the size and SHA-256 the registry announces), the body is also capped at
    // that size and hashed as it arrives: a body longer than announced fails as soon as it passes
    // the size, one that ends with another size or hash fails at its end, each a failed attempt
    // whose "Download of <url> failed: " line names the cause.
    AFDownloadThread(wxEvtHandler* handler, const wxString& localFile, const wxString& url,
                     const zktrust::SizedDigest* expected = nullptr);
    ~AFDownloadThread() override;

    int Entry() override;
    void onKilled() override;

    // Main thread, from the progress handler: the blocks written since the last call.
    int64_t takeProgressBlocks();

    // False when the thread could not be started: no event will come from it.
    bool started() const { return started_; }
    // Why the download failed, with the words of its "Download of <url> failed: " line. Set
    // before EVT_AF_FAILED is queued; read on the main thread once that event is handled.
    const zkcauses::Cause& failure() const { return failure_; }
    // The lines it logged of its failure, in order (zkplatform::HttpDownload::told()); read as
    // failure() is.
    const std::vector<std::string>& told() const { return told_; }

    wxURL url;
    wxString localFile;
    wxEvtHandler* handler;  // the downloader's sink; no reference held

private:
    // Queues one progress event unless one is queued already.
    void queueProgress();
    // After the stream opened: announces the size and copies the body into the local file,
    // checked against the cap and what the registry announces. True when the whole entity
    // arrived; otherwise the download holds the cause.
    bool copyBody(zkplatform::HttpDownload& download, PartialDownload& partial);

    zkcauses::Cause failure_;
    std::vector<std::string> told_;

    zkplatform::HttpSettings settings_;  // read from the host on the main thread, at construction
    uint64_t maxBytes_;                  // the cap, read at construction
    std::string path_;                   // localFile, narrow, made on the main thread
    bool started_ = false;
    bool checked_ = false;         // expected_ holds what the body must be
    bool capIsAnnounced_ = false;  // maxBytes_ is the size the registry announces
    zktrust::SizedDigest expected_;
    std::atomic<bool> finished_{false};
    std::atomic<int64_t> pendingBlocks_{0};
    std::atomic<bool> progressQueued_{false};  // an EVT_AF_PROGRESS is queued, not yet taken
};
