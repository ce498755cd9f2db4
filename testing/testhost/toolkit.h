#pragma once
// The toolkit for tests: initialised once per test program as a console application, with its
// sockets set up on the main thread before any worker uses them (as a host must do), and its
// event loop run on demand. Register it in a test file with
//   const ::testing::Environment* const kToolkit =
//       ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

#include <gtest/gtest.h>

#include <memory>

#include "testing/testhost/event_loop.h"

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

}  // namespace testhost
