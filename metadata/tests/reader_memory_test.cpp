// Peak memory of the readers on files with one huge attribute under the size limits. Each file is
// read in a child process, whose high-water mark of resident memory is started afresh before the
// reading; the parent compares the peak with the file's size.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "metadata/artifact_catalog.h"
#include "metadata/entry_checks.h"
#include "metadata/remote_component_set.h"
#include "test_support.h"

// GCC names the sanitizers with macros, clang with __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ZK_SANITIZED)
#define ZK_MEMORY_MEASURED 0
#else
#define ZK_MEMORY_MEASURED 1
#endif

namespace {

using testing_support::TempDir;

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A field of /proc/self/status in bytes; -1 when missing.
long long statusBytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

// What reading took at its peak above the resident memory at its start, in bytes; -1 when it
// could not be measured.
long long peakOf(const std::function<void()>& read) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        long long result = -1;
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";  // the high-water mark starts again from what is resident now
        }
        const long long base = statusBytes("VmRSS");
        read();
        const long long peak = statusBytes("VmHWM");
        if (base >= 0 && peak >= 0)
            result = peak - base;
        ssize_t written = ::write(fds[1], &result, sizeof result);
        ::_exit(written == sizeof result ? 0 : 1);
    }
    ::close(fds[1]);
    long long result = -1;
    if (pid < 0 || ::read(fds[0], &result, sizeof result) != sizeof result)
        result = -1;
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return result;
}

TEST(ReaderMemory, HugeAttributesCostAFewTimesTheFile) {
    if (!ZK_MEMORY_MEASURED)
        GTEST_SKIP() << "the sanitizers' own memory hides the readers'";
    TempDir dir;
    const size_t sv = kMaxSimpleVersionBytes - 1024 * 1024;  // the largest that is read
    const size_t list = kMaxArtifactListBytes - 4 * 1024 * 1024;
    const auto versionList = [&](const std::string& attributes) {
        return dir.write("simpleversion",
                         kHeader + "<Components><Component " + attributes + "/></Components>");
    };
    const auto registry = [&](const std::string& artifact) {
        dir.write("registry/c.component",
                  kHeader +
                      "<Component ID=\"c\" Version=\"1\"><DirectoryRef ID=\"d\"/>"
                      "</Component>");
        dir.write("registry/a.artifactlist", kHeader +
                                                 "<ArtifactList><AritifactDirectory ID=\"d\">" +
                                                 artifact + "</AritifactDirectory></ArtifactList>");
        return dir.file("registry");
    };
    struct Case {
        const char* name;
        std::function<std::string()> write;  // writes the file; returns what to read
        bool simpleVersion;
        int timesTheFile = 4;  // the bound of the peak
    };
    const Case cases[] = {
        {"version list: id",
         [&] { return versionList("ID=\"" + std::string(sv, 'i') + "\" Version=\"1\""); }, true},
        {"version list: version",
         [&] { return versionList("ID=\"a\" Version=\"" + std::string(sv, '1') + "\""); }, true},
        {"version list: unknown attribute",
         [&] {
             return versionList("ID=\"a\" Version=\"1\" Name=\"" + std::string(sv, 'n') + "\"");
         },
         true},
        {"artifact list: url",
         [&] {
             return registry("<Artifact Location=\"pkg/core\" Url=\"!default" +
                             std::string(list, 'u') + "\"/>");
         },
         false},
        {"artifact list: location",
         [&] { return registry("<Artifact Location=\"" + std::string(list, 'l') + "\"/>"); },
         false},
        {"artifact list: many long urls",
         [&] {
             std::string artifacts;
             const std::string url(kMaxCenterAttributeBytes - 16, 'u');
             for (size_t i = 0; artifacts.size() < list; ++i)
                 artifacts +=
                     "<Artifact Location=\"pkg/" + std::to_string(i) + "\" Url=\"" + url + "\"/>";
             return registry(artifacts);
         },
         false,
         // Not one attribute but many that are kept: the model holds a url as wide text, four
         // bytes a character, besides the file's own bytes while it is parsed.
         6},
        {"artifact list: unknown attribute",
         [&] {
             return registry("<Artifact Location=\"pkg/core\" Extra=\"" + std::string(list, 'x') +
                             "\"/>");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.write();
        const long long fileBytes = static_cast<long long>(
            c.simpleVersion ? sv : list);  // the attribute is nearly all of the file
        const long long peak = peakOf([&] {
            testing_support::LogCapture quiet;
            zko::ref_ptr<RemoteComponentSet> set(new RemoteComponentSet);
            if (c.simpleVersion)
                set->readSimpleVersionFile(path);
            else
                set->loadRegistry(path, wxS("http://127.0.0.1/center/registry.rar"));
        });
        ASSERT_GE(peak, 0);
        std::cout << c.name << ": peak " << peak / (1024 * 1024) << " MiB for a file of "
                  << fileBytes / (1024 * 1024) << " MiB\n";
        EXPECT_LE(peak, c.timesTheFile * fileBytes);
    }
}

}  // namespace
