#include "update/af_download_thread.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <wx/event.h>

#include "platform/http_download.h"
#include "service/host_access.h"
#include "update/af_events.h"
#include "update/partial_download.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

// The progress is counted in blocks of 8092 bytes (the last one of a download may be shorter).
constexpr uint64_t kBlockSize = 8092;
// One receive takes up to this many blocks: one buffer of ~253 KiB per thread, made once.
constexpr size_t kBlocksPerReceive = 32;
// The main thread is woken for progress at most this often (plus once at the end).
constexpr auto kProgressInterval = std::chrono::milliseconds(20);

}  // namespace

AFDownloadThread::AFDownloadThread(wxEvtHandler* eventHandler, const wxString& file,
                                   const wxString& address, const zktrust::SizedDigest* expected)
    : zko::ThreadHelper("AFDownloadThread"),
      url(address),
      localFile(file),
      handler(eventHandler),
      settings_(downloadSettings()),
      maxBytes_(maxArtifactBytes()),
      path_(zko::toAnsi(file)) {
    if (expected) {
        checked_ = true;
        expected_ = *expected;
        if (expected_.valid && static_cast<uint64_t>(expected_.size) < maxBytes_) {
            maxBytes_ = static_cast<uint64_t>(expected_.size);
            capIsAnnounced_ = true;
        }
    }
    const int result = Create(0);
    started_ = result == 0;
    if (!started_)
        zko::logLine(1, "Failed to run thread for url ", address);
}

AFDownloadThread::~AFDownloadThread() {
    KillThread();
}

int64_t AFDownloadThread::takeProgressBlocks() {
    // Cleared first: blocks added after it are either taken here or announced by a new event.
    progressQueued_.store(false);
    return pendingBlocks_.exchange(0);
}

void AFDownloadThread::queueProgress() {
    if (progressQueued_.exchange(true))
        return;  // the queued event takes these blocks too
    wxThreadEvent progress(EVT_AF_PROGRESS, -1);
    handler->AddPendingEvent(progress);
}

void AFDownloadThread::onKilled() {
    if (!finished_.load())
        zko::logLine(7, "Warning!!! DownloadThread ", url.GetURL(), " is killed.");
}

int AFDownloadThread::Entry() {
    bool succeeded = false;
    // What an earlier attempt left of this URL's body is continued where the server allows.
    PartialDownload partial(path_, zko::toAnsi(url.GetURL()));
    zkplatform::HttpDownload download(
        settings_, url, path_, stopRequested,
        [this](std::function<void()> interrupter) { setInterrupter(std::move(interrupter)); });
    if (download.open(0, partial.offset(), partial.validator())) {
        if (checked_ && !expected_.valid)
            download.fail(
                zkcauses::Cause(zkcauses::TrustCause::ArtifactDigestMismatch,
                                "the size and SHA-256 the registry gives it are unreadable"));
        else
            succeeded = copyBody(download, partial);
    }
    download.end();

    // A stopped download has been released by its downloader: nobody waits for its outcome.
    if (stopRequested != 0) {
        finished_.store(true);
        return 0;
    }
    wxThreadEvent event(succeeded ? EVT_AF_DOWNLOADED : EVT_AF_FAILED, -1);
    if (!succeeded) {
        download.logFailure();
        failure_ = download.failure();
        told_ = download.told();
        event.SetString(wxString::FromUTF8(download.cause().c_str()));
    }
    finished_.store(true);
    handler->AddPendingEvent(event);
    return 0;
}

bool AFDownloadThread::copyBody(zkplatform::HttpDownload& download, PartialDownload& partial) {
    // The whole entity's size: a continued body announces only the rest.
    const int64_t length = download.entityLength();
    const uint64_t size = length < 0 ? 0 : static_cast<uint64_t>(length);
    zko::logLine(7, "download file: size = ", static_cast<unsigned long long>(size), " for ",
                 url.GetURL());
    wxThreadEvent sizeEvent(EVT_AF_SIZE, -1);
    // The whole size travels as a 64-bit payload, so sizes beyond 4 GiB arrive.
    sizeEvent.SetPayload<wxLongLong_t>(static_cast<wxLongLong_t>(size));
    handler->AddPendingEvent(sizeEvent);

    bool succeeded = false;
    bool overLimit = size > maxBytes_;
    if (!overLimit && download.useOutput(partial.openFor(download.stream(), checked_))) {
        std::vector<char> buffer(kBlocksPerReceive * kBlockSize);
        // The bytes kept from an earlier attempt count as the blocks they fill.
        uint64_t blocks = 0;  // the blocks counted so far: ceil(written / kBlockSize)
        auto lastQueued = std::chrono::steady_clock::now() - kProgressInterval;
        succeeded = download.copy(
            buffer.data(), buffer.size(), maxBytes_, [&](const char* data, size_t count) {
                // Hashed (the kept bytes first) and checkpointed for a later attempt.
                partial.wrote(data, count);
                const uint64_t nowBlocks = (download.bytes() + kBlockSize - 1) / kBlockSize;
                if (nowBlocks > blocks) {
                    pendingBlocks_.fetch_add(static_cast<int64_t>(nowBlocks - blocks));
                    blocks = nowBlocks;
                    // One event stands for every block written until it is handled; a new one
                    // wakes the main thread at most every kProgressInterval.
                    const auto now = std::chrono::steady_clock::now();
                    if (!progressQueued_.load() && now - lastQueued >= kProgressInterval) {
                        lastQueued = now;
                        queueProgress();
                    }
                }
            });
        overLimit = download.overLimit();
        // Every block is counted before the final event is handled.
        if (stopRequested == 0 && pendingBlocks_.load() > 0)
            queueProgress();
        const uint64_t written = download.bytes();
        bool wrongEntity = false;  // whole, but not what the registry announces
        if (succeeded && checked_) {
            wrongEntity = true;
            const zktrust::Sha256Digest digest = partial.digest();
            if (written != static_cast<uint64_t>(expected_.size)) {
                succeeded = false;
                download.fail(zkcauses::Cause(zkcauses::TrustCause::ArtifactDigestMismatch,
                                              "it has " + std::to_string(written) +
                                                  " bytes, the registry announces " +
                                                  std::to_string(expected_.size)));
            } else if (digest != expected_.sha256) {
                succeeded = false;
                download.fail(zkcauses::Cause(zkcauses::TrustCause::ArtifactDigestMismatch,
                                              "its SHA-256 is " + zktrust::toHex(digest) +
                                                  ", the registry announces " +
                                                  zktrust::toHex(expected_.sha256)));
            } else {
                wrongEntity = false;
            }
        }
        // Complete is the whole entity, as long as the server said it is.
        if (succeeded && length >= 0 && written != size) {
            download.fail(zkcauses::Cause(zkcauses::TransportCause::BodyCutShort,
                                          "the file has " + std::to_string(written) + " of " +
                                              std::to_string(size) + " bytes"));
            succeeded = false;
        }
        // Not synced: the archive is read back from the page cache by the unpacking, and a
        // run that did not commit downloads it again; what it unpacks is synced at the commit.
        succeeded = download.closeOutput(succeeded);
        if (succeeded)
            partial.complete();
        else if (wrongEntity)
            partial.discard();
        else
            partial.keep();
    }
    if (overLimit && capIsAnnounced_) {
        download.fail(zkcauses::Cause(zkcauses::ServerCause::BodyTooLong,
                                      "it is longer than the " + std::to_string(maxBytes_) +
                                          " bytes the registry announces"));
    } else if (overLimit) {
        download.fail(
            zkcauses::Cause(zkcauses::ServerCause::BodyTooLong,
                            "longer than the limit of " + std::to_string(maxBytes_) + " bytes"));
        if (stopRequested == 0)
            download.tell("Download stopped: " + zko::toAnsi(url.GetURL()) +
                          " is longer than the limit of " + std::to_string(maxBytes_) + " bytes");
    }
    return succeeded;
}

namespace {
std::atomic<uint64_t> g_maxArtifactBytes{kMaxArtifactBytes};
}

uint64_t maxArtifactBytes() {
    return g_maxArtifactBytes.load();
}

void setMaxArtifactBytesForTesting(uint64_t bytes) {
    g_maxArtifactBytes.store(bytes == 0 ? kMaxArtifactBytes : bytes);
}
