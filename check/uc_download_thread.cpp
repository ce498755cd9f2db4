#include "check/uc_download_thread.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <wx/event.h>

#include "check/uc_events.h"
#include "platform/file_io.h"
#include "platform/http_input_stream.h"
#include "service/host_access.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

constexpr size_t kBlockSize = 8092;

std::atomic<long> g_lastSerial{0};

}  // namespace

UCDownloadThread::UCDownloadThread(wxEvtHandler* eventHandler, bool simpleVersion,
                                   const wxString& file, const wxString& address, int64_t maxBytes,
                                   const char* capName)
    : zko::ThreadHelper("UCDownloadThread"),
      handler(eventHandler),
      url(address),
      localFile(file),
      isSimpleVersion(simpleVersion),
      serial_(++g_lastSerial),
      path_(zko::toAnsi(file)),
      settings_(downloadSettings()),
      maxBytes_(maxBytes > 0 ? maxBytes : maxArchiveBytes(simpleVersion)),
      capName_(capName ? capName : "") {
    if (Create(0) != 0) {
        zko::logLine(5, "Failed to run thread for url ", address);
        // Reported like a download that failed, so that the check goes on with the next server.
        finished_.store(true);
        if (handler)
            queueCompletion(false);
    }
}

void UCDownloadThread::logCause(const std::string& cause) const {
    zko::logLine(5, "Download of ", url.GetURL(), " failed: ", cause);
}

void UCDownloadThread::queueCompletion(bool succeeded) {
    wxThreadEvent event(
        isSimpleVersion
            ? (succeeded ? EVT_UC_SIMPLEVERSION_DOWNLOADED : EVT_UC_SIMPLEVERSION_FAILED)
            : (succeeded ? EVT_UC_REGISTRY_DOWNLOADED : EVT_UC_REGISTRY_FAILED),
        -1);
    event.SetExtraLong(serial_);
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
    // The output file is written with the system's calls, not the toolkit's streams: those report
    // a failure through the toolkit's log, which would show it as a dialog, and silencing that log
    // on this thread (wxLogNull) leaves the toolkit's state of the thread behind for good, a
    // little more with every download. The outcome is reported by the completion event alone.
    bool succeeded = false;

    zkplatform::HttpInputStream* input = nullptr;
    std::string cause = "malformed URL";
    // The tests' seam: the moment before the stream takes its connection cache (a no-op unless
    // the environment sets it).
    zkplatform::holdPoint(zko::toAnsi(url.GetURL()));
    if (zkplatform::HttpInputStream::mayOpen(url)) {
        input = new zkplatform::HttpInputStream(settings_, maxBytes_);
        setInterrupter([input] { input->interrupt(); });
        if (!input->open(url)) {
            cause = input->failure();
            setInterrupter({});
            delete input;
            input = nullptr;
        }
    }

    if (!input) {
        if (stopRequested == 0) {
            zko::logLine(5, "Cannot connect to ", url.GetURL());
            logCause(cause);
        }
    } else {
        const int output = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (output < 0) {
            cause = "cannot create " + path_ + " (" + std::strerror(errno) + ")";
        } else {
            char buffer[kBlockSize];
            bool writeFailed = false;
            while (!input->Eof()) {
                if (input->GetLastError() != wxSTREAM_NO_ERROR || stopRequested != 0)
                    break;
                input->Read(buffer, kBlockSize);
                const size_t count = input->LastRead();
                if (count > 0 && !zkplatform::writeAll(output, buffer, count)) {
                    writeFailed = true;  // a full disk, for example
                    cause = "cannot write " + path_ + " (" + std::strerror(errno) + ")";
                    break;
                }
            }
            succeeded = input->Eof() && !writeFailed;
            if (!writeFailed && !input->Eof())
                cause = input->failure().empty() ? "the body did not arrive" : input->failure();
            // "the body is longer than the limit of <n> bytes", and what that limit is.
            if (!writeFailed && input->overLimit() && !capName_.empty())
                cause += " (" + capName_ + ")";
            if (::close(output) != 0) {
                if (succeeded)
                    cause = "cannot write " + path_;
                succeeded = false;
            }
        }
        if (!succeeded && stopRequested == 0)
            logCause(cause);
        setInterrupter({});
        delete input;
    }

    // A stopped download has been released by its owner: nobody is waiting for its event, and
    // a queued one would be taken for the outcome of the owner's next download.
    if (stopRequested != 0 || !handler) {
        finished_.store(true);
        return 0;
    }
    finished_.store(true);
    queueCompletion(succeeded);
    return 0;
}
