#pragma once
// The toolkit for tests: initialised once per test program as a console application, with its
// sockets set up on the main thread before any worker uses them (as a host must do), and its
// event loop run on demand. Register it in a test file with
//   const ::testing::Environment* const kToolkit =
//       ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class wxInitializer;

namespace testhost {

class ToolkitEnvironment : public ::testing::Environment {
public:
    ToolkitEnvironment();
    ~ToolkitEnvironment() override;
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<wxInitializer> initializer_;
};

// Runs the toolkit's event loop (pending events, child ends) until `done` returns true or the
// time is up. Returns whether `done` became true.
bool runLoopUntil(const std::function<bool()>& done, int timeoutMs = 20000);

}  // namespace testhost
