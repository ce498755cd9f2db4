#include "testing/testhost/toolkit.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/socket.h>

#include <chrono>

namespace testhost {

ToolkitEnvironment::ToolkitEnvironment() = default;
ToolkitEnvironment::~ToolkitEnvironment() = default;

void ToolkitEnvironment::SetUp() {
    initializer_ = std::make_unique<wxInitializer>();
    ASSERT_TRUE(initializer_->IsOk());
    ASSERT_TRUE(wxSocketBase::Initialize());
}

void ToolkitEnvironment::TearDown() {
    wxSocketBase::Shutdown();
    initializer_.reset();
}

bool runLoopUntil(const std::function<bool()>& done, int timeoutMs) {
    std::unique_ptr<wxEventLoopBase> loop(
        wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
    wxEventLoopActivator activate(loop.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop->DispatchTimeout(10);
    }
}

}  // namespace testhost
