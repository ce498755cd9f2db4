#include "update/af_download_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <wx/event.h>
#include <wx/thread.h>

#include "platform/file_io.h"
#include "platform/http_input_stream.h"
#include "service/host_access.h"
#include "update/af_events.h"
#include "update/partial_download.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

constexpr size_t kBlockSize = 8092;

}  // namespace

AFDownloadThread::AFDownloadThread(wxEvtHandler* eventHandler, const wxString& file,
                                   const wxString& address)
    : zko::ThreadHelper("AFDownloadThread"),
      url(address),
      localFile(file),
      handler(eventHandler),
      settings_(downloadSettings()),
      path_(zko::toAnsi(file)) {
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

    // What an earlier attempt left of this URL's body is continued where the server allows.
    PartialDownload partial(path_, zko::toAnsi(url.GetURL()));
    zkplatform::HttpInputStream* input = nullptr;
    if (zkplatform::HttpInputStream::mayOpen(url)) {
        input = new zkplatform::HttpInputStream(settings_);
        input->requestRest(partial.offset(), partial.validator());
        setInterrupter([input] { input->interrupt(); });
        if (!input->open(url)) {
            setInterrupter({});
            delete input;
            input = nullptr;
        }
    }

    if (!input) {
        if (stopRequested == 0)
            zko::logLine(5, "Cannot connect to ", url.GetURL());
    } else {
        // The whole entity's size: a continued body announces only the rest.
        const int64_t length = input->entityLength();
        const uint64_t size = length < 0 ? 0 : static_cast<uint64_t>(length);
        zko::logLine(7, "download file: size = ", static_cast<unsigned long long>(size), " for ",
                     url.GetURL());
        wxCommandEvent sizeEvent(EVT_AF_SIZE, -1);
        // The whole size travels in the client data (pointer-wide), so sizes beyond 4 GiB arrive.
        sizeEvent.SetClientData(reinterpret_cast<void*>(static_cast<uintptr_t>(size)));
        handler->AddPendingEvent(sizeEvent);

        // Plain system calls: nothing here may reach the toolkit's log from this thread.
        const int output = size <= kMaxArtifactBytes ? partial.openFor(*input) : -1;
        if (output >= 0) {
            char buffer[kBlockSize];
            bool writeFailed = false;
            uint64_t written = static_cast<uint64_t>(input->bodyOffset());
            // The bytes kept from an earlier attempt count as the blocks they fill.
            if (written >= kBlockSize && pendingBlocks_.fetch_add(written / kBlockSize) == 0) {
                wxCommandEvent progress(EVT_AF_PROGRESS, -1);
                handler->AddPendingEvent(progress);
            }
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
            // Complete is the whole entity, as long as the server said it is, and on the disk.
            succeeded = input->Eof() && !writeFailed && (length < 0 || written == size) &&
                        ::fdatasync(output) == 0;
            if (::close(output) != 0)
                succeeded = false;
            if (succeeded)
                succeeded = partial.complete();
            else
                partial.keep();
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
