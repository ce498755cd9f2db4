/*
 * Brings wxWidgets, its sockets and the event loop up in that order, and down in reverse.
 */
#include "testing/testhost/toolkit.h"

#include <wx/init.h>
#include <wx/socket.h>

namespace testhost {

// Defined here because unique_ptr's deleter needs wxInitializer complete; the header only declares
// it.
ToolkitEnvironment::ToolkitEnvironment() = default;
ToolkitEnvironment::~ToolkitEnvironment() = default;

void ToolkitEnvironment::SetUp() {
    initializer_ = std::make_unique<wxInitializer>();
    // A failure returns from SetUp, skipping the later steps.
    ASSERT_TRUE(initializer_->IsOk());
    ASSERT_TRUE(wxSocketBase::Initialize());
    makeEventLoop();
}

void ToolkitEnvironment::TearDown() {
    releaseEventLoop();
    wxSocketBase::Shutdown();
    initializer_.reset();
}

}  // namespace testhost
