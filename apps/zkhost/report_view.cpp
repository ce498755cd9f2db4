/*
 * Finds, reads and interprets the run report in the working directory, and prints it as JSON. A
 * caller takes runReportIdentity() before a run and hands it back afterwards; an unchanged or zero
 * identity means that the run left no report of its own. JsonOutput points standard output at the
 * null device from construction until release(), which both of its print methods call before they
 * write the JSON.
 */
#include "apps/zkhost/report_view.h"

#ifdef _WIN32
#include "platform/windows_error.h"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "apps/zkhost/printable.h"
#include "apps/zkhost/status.h"
#include "host/update_service_api.h"
#include "report/run_report.h"

namespace zkhost {

namespace {

// The report as a JSON value, null when there is none or it is not one.
nlohmann::json reportValue(const std::string& text) {
    if (text.empty())
        return nullptr;
    // The false turns exceptions off: text that is not JSON comes back as a discarded value, which
    // becomes null, so the output stays valid JSON.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

}  // namespace

std::string readRunReportText(const std::string& workingDirectory) {
    std::string text;
    FILE* file = std::fopen(zkreport::reportPath(workingDirectory).c_str(), "rb");
    if (!file)
        return text;
    // A check's report holds a record per component: read into one piece of its size, not
    // grown by doubling.
    struct stat st;
    // The size is only a hint for the reservation; the loop below decides the length. A file of
    // 200,000 bytes takes three full buffers and one of 3,392 bytes.
    if (::fstat(::fileno(file), &st) == 0 && st.st_size > 0)
        text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Folds the parts together by multiplying and then XORing, so their order counts: identity 2 and
// part 5 give 2000006 ^ 5 = 2000003. The result is good for comparing two moments, not for reading
// the parts back.
unsigned long long runReportIdentity(const std::string& workingDirectory) {
    struct stat st;
    if (::stat(zkreport::reportPath(workingDirectory).c_str(), &st) != 0)
        return 0;
    // A freed inode is soon given to the next new file: the time of its last change and its
    // size tell the reports apart as well.
    unsigned long long identity = static_cast<unsigned long long>(st.st_ino);
#ifdef _WIN32
    // The runtime's stat has no inode number and whole seconds only: the file's number on its
    // volume and its write time as the system keeps them.
    unsigned long long index = 0, writeTime = 0;
    zkplatform::fileIndexAndWriteTime(zkreport::reportPath(workingDirectory), index, writeTime);
    for (unsigned long long part : {index, writeTime, static_cast<unsigned long long>(st.st_size)})
#else
    for (unsigned long long part : {static_cast<unsigned long long>(st.st_ctim.tv_sec),
                                    static_cast<unsigned long long>(st.st_ctim.tv_nsec),
                                    static_cast<unsigned long long>(st.st_size)})
#endif
        identity = identity * 1000003ULL ^ part;
    // 0 is reserved for "no report", so a mix that happens to come out as 0 is returned as 1.
    return identity == 0 ? 1 : identity;
}

// On false, neither `offered` nor `fromRegistry` has been written, so the caller must look at the
// result first. Only the last server record decides `fromRegistry`.
bool offeredByCheck(const zkreport::RunReport& report,
                    std::vector<std::pair<std::string, std::string>>* offered, bool* fromRegistry) {
    if (report.kind != zkreport::RunKind::Check || report.running ||
        report.code != zko::kCheckFinished)
        return false;
    offered->clear();
    for (const zkreport::ComponentRecord& component : report.components) {
        if (component.outcome != "held-back")  // not offered to this installation
            offered->emplace_back(component.id, component.after);
    }
    *fromRegistry = !report.servers.empty() && report.servers.back().succeeded &&
                    report.servers.back().file == "registry";
    return true;
}

void printStoreCleanup(const std::string& workingDirectory, unsigned long long before) {
    const unsigned long long now = runReportIdentity(workingDirectory);
    zkreport::RunReport report;
    // The identity is compared first, so that an older run's clean-up is not announced again. A
    // report that cannot be parsed, or one of another kind, prints nothing.
    if (now == 0 || now == before ||
        !zkreport::fromJson(readRunReportText(workingDirectory), &report, nullptr) ||
        report.kind != zkreport::RunKind::Update)
        return;
    const zkreport::StoreRecord& store = report.store;
    if (store.cleaned &&
        (store.removedDirectories > 0 || store.removedFiles > 0 || store.removedRegistryFiles > 0))
        std::printf(
            "Freed %s in the store: %d store %s, %d other %s and %d registry %s of older versions "
            "removed.\n",
            humanBytes(store.freedBytes).c_str(), store.removedDirectories,
            store.removedDirectories == 1 ? "directory" : "directories", store.removedFiles,
            store.removedFiles == 1 ? "file" : "files", store.removedRegistryFiles,
            store.removedRegistryFiles == 1 ? "file" : "files");
    // Independent of the line above: a clean-up that failed before it removed anything still tells
    // its cause.
    if (store.cause.failed())
        std::printf("%s (the next run finishes it)\n", printable(store.cause.words).c_str());
    std::fflush(stdout);
}

JsonOutput::JsonOutput(bool enabled) : enabled_(enabled) {
    // saved_ stays -1 here, which makes release() and the destructor do nothing.
    if (!enabled_)
        return;
    // zkhost's standard output may be a copy of descriptor 1 (child_output.h).
    std::fflush(stdout);
    fd_ = ::fileno(stdout);
#ifdef _WIN32
    saved_ = ::_dup(fd_);
    const int nowhere = ::open("NUL", O_WRONLY);
    if (saved_ >= 0 && nowhere >= 0)
        ::_dup2(nowhere, fd_);
#else
    // The copy is numbered 3 or higher, so it cannot take the place of a closed standard
    // descriptor, and child programs do not inherit it.
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Output is diverted only when the way back exists. The duplicate is closed on exec only above
    // 2: descriptor 1 must stay open in child programs, while a copy numbered 7, say, must not
    // reach them.
    if (saved_ >= 0 && nowhere >= 0)
        ::dup3(nowhere, fd_, fd_ > 2 ? O_CLOEXEC : 0);
#endif
    // fd_ now refers to the null device by itself, so this descriptor is no longer needed.
    if (nowhere >= 0)
        ::close(nowhere);
}

JsonOutput::~JsonOutput() {
    release();
}

void JsonOutput::release() {
    if (saved_ < 0)
        return;
    // Text still buffered was meant for a human: it has to leave while fd_ is the null device, or
    // it would appear in front of the JSON.
    std::fflush(stdout);
#ifdef _WIN32
    ::_dup2(saved_, fd_);
#else
    ::dup3(saved_, fd_, fd_ > 2 ? O_CLOEXEC : 0);
#endif
    ::close(saved_);
    // Marks standard output as given back: the destructor's call after a print method then finds
    // nothing to do.
    saved_ = -1;
}

void JsonOutput::printRunReport(const std::string& workingDirectory, unsigned long long before) {
    release();
    const unsigned long long now = runReportIdentity(workingDirectory);
    const nlohmann::json value = now == 0 || now == before
                                     ? nlohmann::json(nullptr)
                                     : reportValue(readRunReportText(workingDirectory));
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default one would
    // throw.
    std::printf("%s\n",
                value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

// Unlike printRunReport(), this compares no identity: lastReport is whatever report is there, from
// whichever run, or null.
void JsonOutput::printStatus(const StatusFacts& facts, const std::string& workingDirectory) {
    release();
    nlohmann::json rolledBack = nlohmann::json::array();
    for (const StatusFacts::RolledBack& r : facts.rolledBack)
        rolledBack.push_back({{"id", r.id}, {"installed", r.installed}, {"heldBack", r.heldBack}});
    const nlohmann::json value = {
        {"name", facts.name},
        {"checkCompleted", facts.checkCompleted},
        {"updating", facts.updating},
        {"lockHolder",
         facts.lockHolder > 0 ? nlohmann::json(facts.lockHolder) : nlohmann::json(nullptr)},
        {"problems", facts.problems},
        {"store", {{"directories", facts.storeDirectories}, {"bytes", facts.storeBytes}}},
        {"rolledBack", rolledBack},
        {"lastReport", reportValue(readRunReportText(workingDirectory))},
    };
    std::printf("%s\n",
                value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

}  // namespace zkhost
