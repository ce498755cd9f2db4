#include "update/af_download_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <wx/event.h>
#include <wx/thread.h>
#include <algorithm>

#include "platform/file_io.h"
#include "platform/http_input_stream.h"
#include "service/host_access.h"
#include "update/af_events.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

constexpr size_t kBlockSize = 8092;

}  // namespace

AFDownloadThread::AFDownloadThread(wxEvtHandler* eventHandler, const wxString& file,
                                   const wxString& address, const zktrust::SizedDigest* expected)
    : zko::ThreadHelper("AFDownloadThread"),
      url(address),
      localFile(file),
      handler(eventHandler),
      timeoutSeconds_(downloadTimeoutSeconds()),
      path_(zko::toAnsi(file)) {
    if (expected) {
        checked_ = true;
        expected_ = *expected;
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
    return pendingBlocks_.exchange(0);
}

void AFDownloadThread::onKilled() {
    if (!finished_.load())
        zko::logLine(7, "Warning!!! DownloadThread ", url.GetURL(), " is killed.");
}

int AFDownloadThread::Entry() {
    bool succeeded = false;

    zkplatform::HttpInputStream* input = nullptr;
    if (url.GetError() == wxURL_NOERR) {
        input = new zkplatform::HttpInputStream(
            timeoutSeconds_, checked_ ? std::max<long long>(expected_.size, 1) : 0);
        setInterrupter([input] { input->interrupt(); });
        if (!input->open(url)) {
            setInterrupter({});
            delete input;
            input = nullptr;
        }
    }

    if (checked_ && !expected_.valid && input) {
        zko::logLine(5, "Artifact download refused: the size and SHA-256 its registry gives ",
                     url.GetURL(), " are unreadable");
        setInterrupter({});
        delete input;
        input = nullptr;
    } else if (!input) {
        if (stopRequested == 0)
            zko::logLine(5, "Cannot connect to ", url.GetURL());
    }
    if (input) {
        const wxFileOffset length = input->GetLength();
        const uint64_t size = length == wxInvalidOffset ? 0 : static_cast<uint64_t>(length);
        zko::logLine(7, "download file: size = ", static_cast<unsigned long long>(size), " for ",
                     url.GetURL());
        wxCommandEvent sizeEvent(EVT_AF_SIZE, -1);
        // The whole size travels in the client data (pointer-wide), so sizes beyond 4 GiB arrive.
        sizeEvent.SetClientData(reinterpret_cast<void*>(static_cast<uintptr_t>(size)));
        handler->AddPendingEvent(sizeEvent);

        // Plain system calls: nothing here may reach the toolkit's log from this thread.
        // An announced length beyond the registry's size fails before a byte is written.
        const bool announcedTooLong = checked_ && size > static_cast<uint64_t>(expected_.size);
        if (announcedTooLong)
            zko::logLine(5, "Artifact download refused: ", url.GetURL(), " is longer than the ",
                         expected_.size, " bytes its registry announces");
        const int output =
            size <= kMaxArtifactBytes && !announcedTooLong
                ? ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                : -1;
        if (output >= 0) {
            char buffer[kBlockSize];
            bool writeFailed = false;
            uint64_t written = 0;
            zktrust::Sha256 hash;
            while (!input->Eof()) {
                if (input->GetLastError() != wxSTREAM_NO_ERROR || stopRequested != 0)
                    break;
                input->Read(buffer, kBlockSize);
                const size_t count = input->LastRead();
                if (count > 0 && !zkplatform::writeAll(output, buffer, count)) {
                    writeFailed = true;  // a full disk, for example
                    break;
                }
                written += count;
                if (checked_) {
                    hash.update(buffer, count);
                    if (written > static_cast<uint64_t>(expected_.size))
                        break;  // reported below, with the stream's own over-limit failure
                }
                if (written > kMaxArtifactBytes) {
                    writeFailed = true;
                    break;
                }
                // One event stands for every block written until it is handled.
                if (count > 0 && pendingBlocks_.fetch_add(1) == 0) {
                    wxCommandEvent progress(EVT_AF_PROGRESS, -1);
                    handler->AddPendingEvent(progress);
                }
            }
            succeeded = input->Eof() && !writeFailed;
            if (checked_ && stopRequested == 0 &&
                (input->overLimit() || written > static_cast<uint64_t>(expected_.size))) {
                succeeded = false;
                zko::logLine(5, "Artifact download refused: ", url.GetURL(), " is longer than the ",
                             expected_.size, " bytes its registry announces");
            } else if (checked_ && succeeded) {
                const zktrust::Sha256Digest digest = hash.finish();
                if (written != static_cast<uint64_t>(expected_.size)) {
                    succeeded = false;
                    zko::logLine(5, "Artifact download refused: ", url.GetURL(), " has ",
                                 static_cast<unsigned long long>(written),
                                 " bytes, its registry announces ", expected_.size);
                } else if (digest != expected_.sha256) {
                    succeeded = false;
                    zko::logLine(5, "Artifact download refused: ", url.GetURL(), " has SHA-256 ",
                                 zktrust::toHex(digest), ", its registry announces ",
                                 zktrust::toHex(expected_.sha256));
                }
            }
            if (::close(output) != 0)
                succeeded = false;
        }
        setInterrupter({});
        delete input;
    }

    // A stopped download has been released by its downloader: nobody waits for its outcome.
    if (stopRequested != 0) {
        finished_.store(true);
        return 0;
    }
    wxCommandEvent event(succeeded ? EVT_AF_DOWNLOADED : EVT_AF_FAILED, -1);
    finished_.store(true);
    handler->AddPendingEvent(event);
    return 0;
}
