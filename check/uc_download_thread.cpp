#include "check/uc_download_thread.h"

#include <functional>
#include <string>
#include <utility>

#include <wx/event.h>

#include "check/uc_events.h"
#include "platform/http_download.h"
#include "service/host_access.h"
#include "trust/sha256.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

constexpr size_t kBlockSize = 8092;

std::atomic<long> g_lastSerial{0};

}  // namespace

UCDownloadThread::UCDownloadThread(wxEvtHandler* eventHandler, bool simpleVersion,
                                   const wxString& file, const wxString& address, int64_t maxBytes,
                                   const char* capName, Validators ifChanged)
    : zko::ThreadHelper("UCDownloadThread"),
      handler(eventHandler),
      url(address),
      localFile(file),
      isSimpleVersion(simpleVersion),
      serial_(++g_lastSerial),
      path_(zko::toAnsi(file)),
      settings_(downloadSettings()),
      maxBytes_(maxBytes > 0 ? maxBytes : maxArchiveBytes(simpleVersion)),
      capName_(capName ? capName : ""),
      ifChanged_(std::move(ifChanged)) {
    if (Create(0) != 0) {
        zko::logLine(5, "Failed to run thread for url ", address);
        failure_ = {zkcauses::TransportCause::ThreadNotStarted, "the download thread cannot start"};
        // Reported like a download that failed, so that the check goes on with the next server.
        finished_.store(true);
        if (handler)
            queueCompletion(false, "the download thread cannot be started");
    }
}

void UCDownloadThread::queueCompletion(bool succeeded, const std::string& cause, bool overLimit) {
    wxThreadEvent event(
        isSimpleVersion
            ? (succeeded ? EVT_UC_SIMPLEVERSION_DOWNLOADED : EVT_UC_SIMPLEVERSION_FAILED)
            : (succeeded ? EVT_UC_REGISTRY_DOWNLOADED : EVT_UC_REGISTRY_FAILED),
        -1);
    event.SetExtraLong(serial_);
    if (!succeeded) {
        event.SetString(zko::toUnicode(cause));
        event.SetInt(overLimit ? 1 : 0);
    }
    handler->AddPendingEvent(event);
}

UCDownloadThread::~UCDownloadThread() {
    KillThread();
}

void UCDownloadThread::onKilled() {
    if (!finished_.load())
        zko::logLine(5, "DownloadThread ", url.GetURL(), " is killed.");
}

int UCDownloadThread::Entry() {
    // The outcome is reported by the completion event alone; the output file is written with the
    // system's calls (platform/http_download.h), never through the toolkit's log.
    bool succeeded = false;
    zkplatform::HttpDownload download(
        settings_, url, path_, stopRequested,
        [this](std::function<void()> interrupter) { setInterrupter(std::move(interrupter)); });
    download.askIfChanged(ifChanged_.entityTag, ifChanged_.lastModified);
    const bool opened = download.open(maxBytes_);
    validators_ = {download.entityTag(), download.lastModified()};
    retryAfter_ = download.retryAfter();
    if (opened && download.notModified()) {
        notModified_ = true;  // the local file is the current one: it is not touched
        succeeded = true;
    } else if (opened && download.createOutput()) {
        char buffer[kBlockSize];
        zktrust::Sha256 digest;
        succeeded =
            download.copy(buffer, kBlockSize, static_cast<uint64_t>(maxBytes_),
                          [&digest](const char* data, size_t size) { digest.update(data, size); });
        if (succeeded)
            bodySha256_ = zktrust::toHex(digest.finish());
        // "the body is longer than the limit of <n> bytes", and what that limit is.
        if (download.overLimit() && !capName_.empty())
            download.fail(download.cause() + " (" + capName_ + ")");
        succeeded = download.closeOutput(succeeded);
    }
    download.end();
    if (!succeeded) {
        download.logFailure();
        failure_ = download.failure();
        told_ = download.told();
    }

    // A stopped download has been released by its owner: nobody is waiting for its event, and
    // a queued one would be taken for the outcome of the owner's next download.
    if (stopRequested != 0 || !handler) {
        finished_.store(true);
        return 0;
    }
    finished_.store(true);
    queueCompletion(succeeded, download.cause(), download.overLimit());
    return 0;
}
