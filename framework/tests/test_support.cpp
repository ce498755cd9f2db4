/*
 * Gives tests a temporary directory that removes itself, a reader for whole files, and one start
 * and stop of the wxWidgets base library around the test run. The last needs no call: kToolkit
 * registers its environment during static initialisation, before the tests run.
 */
#include "test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <wx/init.h>

namespace zkt {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkfw-XXXXXX").string();
    // mkdtemp writes the real name over the six X, so it needs a writable buffer. On failure path_
    // stays empty, which the destructor checks.
    if (::mkdtemp(&pattern[0]))
        path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code remove_all reports a failed removal without throwing, which must not
    // happen in a destructor.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string full = file(name);
    std::ofstream out(full, std::ios::binary);
    out << content;
    return full;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing file gives an empty string, just as an empty file does.
    text << in.rdbuf();
    return text.str();
}

namespace {

// The toolkit's base library, initialised once for the whole test program.
class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(wxInitialize()); }
    void TearDown() override { wxUninitialize(); }
};

// GoogleTest takes ownership of the environment and deletes it.
const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

}  // namespace

}  // namespace zkt
