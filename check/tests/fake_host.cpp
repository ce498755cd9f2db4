/*
 * Answers the host-access functions from plain globals and records log output, so that download
 * code can run inside a test. The free functions at the end read the globals at each call, so a
 * test changes an answer by assigning a global before the code under test asks for it. LogCapture
 * installs itself as the log sink; its two queries search a copy of the recorded lines, splitting
 * each into level and message.
 */
#include "check/tests/fake_host.h"
#include "testing/testhost/toolkit.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/socket.h>

#include <cstdlib>
#include <memory>

#include "service/host_access.h"
#include "zko/log.h"

namespace fakehost {

FakeNetInfo* g_netInfo = nullptr;
FakeFileService* g_fileService = nullptr;
int g_downloadTimeoutSeconds = 30;
std::string g_caFile;
std::string g_proxy;

namespace {

const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

// The message part of a log line: what follows the statement prefix "<level> <thread>-<time>- ".
bool splitLine(const std::string& line, int* level, std::string* message) {
    const size_t space = line.find(' ');
    // The first "- " counts, so a message may hold that pair itself: "5 1-2- a- b" gives level 5
    // and message "a- b".
    const size_t marker = line.find("- ");
    if (space == std::string::npos || marker == std::string::npos)
        return false;
    *level = std::atoi(line.substr(0, space).c_str());
    *message = line.substr(marker + 2);
    if (!message->empty() && message->back() == '\n')
        message->pop_back();
    return true;
}

}  // namespace

LogCapture::LogCapture() {
    zko::setLogSink([this](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() {
    // The sink holds this object's address, so it is taken out before the lines and the mutex are
    // destroyed.
    zko::setLogSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::logged(int level, const std::string& message) const {
    for (const std::string& line : lines()) {
        int lineLevel = 0;
        std::string text;
        if (splitLine(line, &lineLevel, &text) && lineLevel == level && text == message)
            return true;
    }
    return false;
}

bool LogCapture::loggedPrefix(const std::string& prefix) const {
    for (const std::string& line : lines()) {
        int lineLevel = 0;
        std::string text;
        if (splitLine(line, &lineLevel, &text) && text.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

}  // namespace fakehost

zko::NetInfo* netInfo() {
    return fakehost::g_netInfo;
}
zko::FileService* fileService(int) {
    return fakehost::g_fileService;
}
int downloadTimeoutSeconds() {
    return fakehost::g_downloadTimeoutSeconds;
}
zkplatform::HttpSettings downloadSettings() {
    return zkplatform::HttpSettings{fakehost::g_downloadTimeoutSeconds, fakehost::g_caFile,
                                    fakehost::g_proxy};
}
