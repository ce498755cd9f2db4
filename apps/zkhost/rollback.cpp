/*
 * Returns components to the next lower version found in the component registry, and edits the
 * record of held-back versions. runRollback() first finishes any interrupted transaction, then
 * groups the registry files by component id and plans one Step per requested id. Only when each id
 * has passed its checks does it stage the held-back record and "main", queue the current versions'
 * registry files for removal and commit all of it through one journal. From planning onwards,
 * refusal, failure and success each leave a run report. releaseHeldBack() works on the same
 * held-back record, without the journal.
 */
#include "apps/zkhost/rollback.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "apps/zkhost/exit_codes.h"
#include "apps/zkhost/printable.h"
#include "platform/file_io.h"
#include "platform/file_transaction.h"
#include "report/held_back.h"
#include "report/run_report.h"
#include "trust/sha256.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"

namespace zkhost {

namespace {

// One registry file and the component parsed from it. The path is kept because a rollback removes
// the file itself; several files may hold the same id and version.
struct RegistryFile {
    std::string path;
    zko::ref_ptr<zko::Component> component;
};

// What rolling one component back changes.
struct Step {
    std::string id;
    zko::Version current;
    // Null until the search in runRollback() finds it; steps that reach the list have it set.
    zko::ref_ptr<zko::Component> previous;
    std::vector<std::string> currentFiles;  // the registry files of the current version
};

// Why the files of `component` cannot be returned to, or empty when they can: each is a regular
// file where the registry file says, of the SHA-256 it recorded when it was put there.
std::string filesProblem(const zko::Component& component) {
    for (const zko::ref_ptr<zko::Artifact>& artifact : component.artifacts) {
        if (!artifact)
            continue;
        const std::string path = artifact->resolve();
        struct stat st;
        // lstat does not follow links, so a symbolic link in the file's place is refused even when
        // its target has the right content.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return "its file " + path + " is not in the store";
        if (artifact->fileSha256.empty())
            continue;  // put there before hashes were recorded
        zktrust::Sha256Digest digest{};
        long long size = 0;
        if (!zktrust::sha256File(path, digest, size))
            return "its file " + path + " cannot be read";
        if (zktrust::toHex(digest) != artifact->fileSha256)
            return "its file " + path + " was changed since it was installed (its SHA-256 is " +
                   zktrust::toHex(digest) + ", not " + artifact->fileSha256 + ")";
    }
    return std::string();
}

// The "main" file of an application version (the update's format), or empty with `why` when its
// entry file does not lie below the root.
std::string mainContent(const zko::Component& component, std::string* why) {
    const std::string root = zko::Registry::instance(false)->rootDirectory;
    const std::string entry = component.resolve(component.entryFile);
    std::string relative;
    // The prefix must end at a slash and leave something after it. With root /opt/app,
    // /opt/app/bin/run gives bin/run, while /opt/app2/run is refused because the character after
    // the prefix is 2. The size test comes first and keeps entry[root.size()] in range.
    if (zko::isSafeRelativePath(component.entryFile) && entry.size() > root.size() + 1 &&
        entry.compare(0, root.size(), root) == 0 && (entry[root.size()] == '/'))
        relative = entry.substr(root.size() + 1);
    // The path is tested again in its Windows form, since that is the form written to "main".
    if (relative.empty() ||
        !zko::isSafeRelativePath(zko::convertFileNameToWindowsStyle(relative))) {
        *why = "its entry file " + entry + " is not below the root directory " + root;
        return std::string();
    }
    std::replace(relative.begin(), relative.end(), '/', '\\');
    uint32_t packed = 0;
    for (int i = 0; i < 4; ++i)
        packed = packed * 256u + static_cast<uint32_t>(component.version.number[i]);
    return relative + "\n" + std::to_string(packed) + "\n";
}

// Code 0 records each step as rolled back to its previous version. With another code the version
// after the run equals the one before, and each component carries the cause of the whole run,
// because a rollback happens for all or none.
void writeReport(const HostConfig& config, const std::vector<Step>& steps, int code,
                 const zkcauses::Cause& cause, const std::string& started) {
    zkreport::RunReport report;
    report.kind = zkreport::RunKind::Rollback;
    report.started = started;
    report.finished = zkreport::utcNow();
    report.code = code;
    report.cause = cause;
    for (const Step& step : steps) {
        const bool done = code == 0;
        report.components.push_back(
            {step.id, step.current.toString(),
             done ? step.previous->version.toString() : step.current.toString(),
             done ? "rolled-back" : "failed", done ? zkcauses::Cause() : cause, std::string()});
    }
    // A report that cannot be written only gives a warning: the caller's exit code still tells how
    // the rollback itself went.
    std::string error;
    if (!zkreport::writeRunReport(config.working, report, &error))
        std::fprintf(stderr, "zkhost: warning: the run report cannot be written: %s\n",
                     error.c_str());
}

}  // namespace

int runRollback(const std::vector<std::string>& ids, const HostConfig& config) {
    const std::string started = zkreport::utcNow();
    const std::string journal = zko::composeFullFileName(config.working, ".zkupdate.journal");
    // An unfinished registry update (a run or a rollback that was killed) is finished first.
    const zkplatform::Recovery recovery = zkplatform::recoverTransaction(journal);
    // This has to come before the registry is read: finishing a transaction can rename or remove
    // files, and a plan made earlier would rest on versions that are no longer there.
    if (recovery.outcome == zkplatform::Recovery::kFailed) {
        std::printf(
            "Nothing was rolled back: the registry update of an earlier run cannot be "
            "finished: %s\n",
            printable(recovery.detail).c_str());
        return kExitRollbackFailed;
    }

    std::map<std::string, std::vector<RegistryFile>> byId;
    for (const std::string& path :
         zko::getAllFilesOfExternsion(config.componentRegistry, "component")) {
        zko::ref_ptr<zko::Component> component = zko::Component::fromXMLFile(path);
        // Files that give no component are passed over, so a version known only from such a file
        // counts as not installed.
        if (component)
            byId[component->id].push_back({path, component});
    }
    std::vector<Step> steps;
    std::vector<std::string> problems;
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        // An id named twice is planned once; a second step would queue the same removals and
        // report the component twice.
        if (!seen.insert(id).second)
            continue;
        auto found = byId.find(id);
        if (found == byId.end()) {
            // Problems are collected rather than returned at once, so that one run names what is
            // wrong with each id.
            problems.push_back(id + " is not installed");
            continue;
        }
        std::vector<zko::Version> versions;
        for (const RegistryFile& file : found->second)
            versions.push_back(file.component->version);
        // Sorts upwards and drops equal versions, where equal means that neither is lower. 1.10,
        // 1.2, 1.2 and 1.0 become 1.0, 1.2, 1.10: the current version is 1.10 and the previous one
        // 1.2. Without the removal, two files of one version would make it its own predecessor.
        std::sort(versions.begin(), versions.end(), lower);
        versions.erase(std::unique(versions.begin(), versions.end(),
                                   [](const zko::Version& a, const zko::Version& b) {
                                       return !lower(a, b) && !lower(b, a);
                                   }),
                       versions.end());
        // back() is valid because an id is in byId only with at least one file.
        Step step{id, versions.back(), nullptr, {}};
        if (versions.size() < 2) {
            problems.push_back(id + " " + step.current.toString() +
                               " has no earlier version in the store");
            continue;
        }
        const zko::Version previous = versions[versions.size() - 2];
        for (const RegistryFile& file : found->second) {
            const zko::Version& version = file.component->version;
            // Each file of the current version is listed, since one left behind would keep that
            // version in the registry. For the previous version the first file found is enough.
            if (!lower(version, step.current) && !lower(step.current, version))
                step.currentFiles.push_back(file.path);
            else if (!step.previous && !lower(version, previous) && !lower(previous, version))
                step.previous = file.component;
        }
        // previous is set by now: the version searched for was taken from these same files.
        const std::string why = filesProblem(*step.previous);
        if (!why.empty()) {
            problems.push_back(id + " " + previous.toString() + " cannot be returned to: " + why);
            continue;
        }
        steps.push_back(step);
    }
    // One refused id stops the whole rollback, and up to here nothing of this plan has been
    // staged. Each problem is printed, but the report's cause holds only the first.
    if (!problems.empty()) {
        const std::string words = problems.front();
        for (const std::string& problem : problems) {
            zko::logLine(5, "Cannot roll back: ", problem);
            std::printf("Cannot roll back: %s.\n", printable(problem).c_str());
        }
        std::printf("Nothing was rolled back.\n");
        writeReport(config, steps, 4, {zkcauses::InstallCause::ComponentRefused, words}, started);
        return kExitRollbackFailed;
    }

    // The held-back record and "main" first (renamed after the journal is written), then the
    // current versions' registry files go: the same journal and order as an update's commit.
    zkplatform::FileTransaction transaction(journal);
    std::map<std::string, std::string> held = zkreport::readHeldBack(config.working);
    for (const Step& step : steps) {
        zko::Version before;
        auto found = held.find(step.id);
        // Keeps the higher version. After 1.3 went back to 1.2 the record says 1.3; going on from
        // 1.2 to 1.1 leaves it at 1.3, so that 1.3 is not offered again. An entry that cannot be
        // read as a version is replaced.
        if (found == held.end() || !before.fromString(found->second) || lower(before, step.current))
            held[step.id] = step.current.toString();
    }
    bool staged = transaction.stageContent(zkreport::heldBackPath(config.working),
                                           zkreport::heldBackText(held));
    std::string why;
    for (const Step& step : steps) {
        // Only an application has its version in "main". Once staging has failed, the remaining
        // steps are skipped, which also keeps the first reason in `why`.
        if (!staged || step.previous->type != zko::kTypeApplication)
            continue;
        const std::string content = mainContent(*step.previous, &why);
        staged = !content.empty() && transaction.stageContent(
                                         zko::composeFullFileName(
                                             zko::Registry::instance(false)->rootDirectory, "main"),
                                         content);
    }
    // These removals are only queued; they take effect in commit(), which is not called when
    // staging failed.
    for (const Step& step : steps) {
        for (const std::string& path : step.currentFiles)
            transaction.removeOnCommit(path);
    }
    if (!staged || !transaction.commit()) {
        // `why` is already filled when mainContent() refused the entry file; otherwise the reason
        // lies with the transaction.
        if (why.empty())
            why = transaction.error();
        const bool inPlace = transaction.inPlace();
        zko::logLine(5, "Cannot complete the rollback: ", why);
        std::printf("Cannot complete the rollback: %s\n", printable(why).c_str());
        std::printf(inPlace ? "The rollback is in place, but not yet safe from a power cut (the "
                              "next run makes it so).\n"
                            : "Nothing was rolled back.\n");
        writeReport(
            config, steps, inPlace ? 0 : 4,
            {zkcauses::InstallCause::RegistryNotCommitted, "Cannot complete the rollback: " + why},
            started);
        return kExitRollbackFailed;
    }
    // Written after the commit, so that "rolled-back" is not reported for a change that did not
    // happen.
    writeReport(config, steps, 0, zkcauses::Cause(), started);
    std::printf("Rolled back:\n");
    for (const Step& step : steps) {
        zko::logLine(5, "Rolled back ", step.id, " from ", step.current.toString(), " to ",
                     step.previous->version.toString());
        std::printf("  %s: %s -> %s\n", printable(step.id).c_str(), step.current.toString().c_str(),
                    step.previous->version.toString().c_str());
    }
    for (const Step& step : steps)
        std::printf(
            "The check does not offer %s %s again until a newer version is published "
            "(update --force %s takes it).\n",
            printable(step.id).c_str(), step.current.toString().c_str(),
            printable(step.id).c_str());
    return kExitOk;
}

bool releaseHeldBack(const std::vector<std::string>& ids, const HostConfig& config) {
    std::map<std::string, std::string> held = zkreport::readHeldBack(config.working);
    size_t released = 0;
    if (ids.empty()) {
        // Counted before clear(), which would leave 0 and make the test below return without
        // writing the emptied record.
        released = held.size();  // every component
        held.clear();
    }
    // erase() gives 1 for an id that was held back and 0 for another, so unknown or repeated ids
    // add nothing. With no ids the loop does not run.
    for (const std::string& id : ids)
        released += held.erase(id);
    // Nothing changed, so the file is left as it is, and that counts as success.
    if (released == 0)
        return true;
    // A single file changes here, so replacing it atomically is enough and no journal is needed.
    if (zkplatform::writeFileAtomically(zkreport::heldBackPath(config.working),
                                        zkreport::heldBackText(held)))
        return true;
    std::fprintf(stderr, "zkhost: cannot write %s: %s\n",
                 zkreport::heldBackPath(config.working).c_str(),
                 zkplatform::lastFileError().c_str());
    return false;
}

}  // namespace zkhost
