/*
 * Turns the outcome of a check or of an update run into text and an exit code. reportCheck
 * compares the components found with the installed ones and lists what is newer;
 * reportCheckBeforeUpdate speaks only when the update must not go on. During the run
 * printUpdateStep prints single steps, and afterwards reportUpdate loads the component registry
 * from disk again and compares it with the versions noted before, so that it tells what is
 * installed and not what the run claimed. Results go to standard output, warnings and refusals to
 * standard error.
 */
#include "apps/zkhost/run_output.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "apps/zkhost/exit_codes.h"
#include "apps/zkhost/host_loop.h"
#include "apps/zkhost/printable.h"
#include "apps/zkhost/report_view.h"
#include "host/update_service_api.h"
#include "report/held_back.h"
#include "report/run_report.h"

namespace zkhost {

namespace {

// The found components that an update would select: not installed, or installed in a lower
// version (the update job's own rule).
struct Newer {
    std::string id;
    std::string installed;  // empty when not installed
    std::string remote;
};

// Compares as zko::Version and keeps the versions as text only for printing. A component installed
// in the same or a higher version is left out.
std::vector<Newer> newerComponents(const std::vector<Found>& found,
                                   hostimpl::HostEnvironment& env) {
    std::vector<Newer> result;
    const std::map<std::string, std::string> held =
        zkreport::readHeldBack(env.fileService->workingDirectory());
    for (const Found& f : found) {
        zko::Component* local = env.componentRegistry.getComponent(f.id);
        if (!local || lower(local->version, f.version)) {
            const Newer newer{f.id, local ? local->version.toString() : std::string(),
                              f.version.toString()};
            // Rolled back from this version (or a newer one): the update job leaves it.
            auto rolledBack = held.find(f.id);
            // With 2.0 held back and 1.0 installed, an offered 2.0 is skipped and 2.1 is listed.
            // The entry has no effect when the component is not installed or the held version does
            // not parse.
            zko::Version limit;
            if (local && rolledBack != held.end() && limit.fromString(rolledBack->second) &&
                !lower(limit, f.version))
                continue;
            result.push_back(newer);
        }
    }
    // By id, so the printed order does not depend on the order of the registry's offer.
    std::sort(result.begin(), result.end(),
              [](const Newer& a, const Newer& b) { return a.id < b.id; });
    return result;
}

void printCheckFailure(const CheckOutcome& outcome) {
    std::printf(outcome.failedAtStart ? "The check could not start.\n" : "The check failed.\n");
    for (const auto& r : outcome.reasons)
        std::printf("  %s\n", printable(r).c_str());
    const std::string& retryAfter = outcome.reportRead ? outcome.report.retryAfter : std::string();
    // A retry time counts as an explanation: the line about a missing reason appears only when
    // there is neither a time nor a reason.
    if (!retryAfter.empty()) {
        std::printf(
            "  the next check contacts the update center after %s (--force contacts it now)\n",
            printable(retryAfter).c_str());
    } else if (outcome.reasons.empty()) {
        std::printf("  the update service gave no reason\n");
    }
}

// The check's records by id, made once: a look-up per component printed, not a walk through
// all of them (100,000 components took ten seconds).
std::unordered_map<std::string, const zkreport::ComponentRecord*> recordsById(
    const CheckOutcome& outcome) {
    // The values point into outcome.report.components, so the map must not outlive the outcome,
    // nor may that vector change while the map is in use.
    std::unordered_map<std::string, const zkreport::ComponentRecord*> records;
    if (!outcome.reportRead)
        return records;
    records.reserve(outcome.report.components.size());
    for (const zkreport::ComponentRecord& c : outcome.report.components)
        records.emplace(c.id, &c);  // the first of an id, as the walk found it
    return records;
}

// The release notes of a component, indented under its line.
void printNotes(const std::string& notes) {
    size_t start = 0;
    // "a\n\nb\n" prints three lines, the middle one blank; the newline at the end adds no fourth.
    // Empty notes print nothing.
    while (start < notes.size()) {
        size_t end = notes.find('\n', start);
        if (end == std::string::npos)
            end = notes.size();
        std::printf("      %s\n", printable(notes.substr(start, end - start)).c_str());
        start = end + 1;
    }
}

// The components the center's phased rollout holds back from this installation.
void printHeldBack(const CheckOutcome& outcome) {
    if (!outcome.reportRead)
        return;
    // The heading is printed with the first match, so nothing appears when no component is held
    // back.
    bool first = true;
    for (const zkreport::ComponentRecord& c : outcome.report.components) {
        if (c.outcome != "held-back")
            continue;
        if (first)
            std::printf(
                "Held back by the phased rollout (released to %d %% of installations; this "
                "one's bucket is %d):\n",
                outcome.report.rolloutPercent, outcome.report.rolloutBucket);
        first = false;
        std::printf("  %s: installed %s, available %s (update --force %s takes it)\n",
                    printable(c.id).c_str(), c.before.empty() ? "(none)" : c.before.c_str(),
                    c.after.c_str(), printable(c.id).c_str());
    }
}

}  // namespace

void printWarning(const std::string& message, HostLoop& loop) {
    // Before the message, so that the warning does not end up on the same line as the progress.
    loop.eraseProgress();
    std::fprintf(stderr, "zkhost: %s\n", printable(message).c_str());
}

void printCheckRefusal(const CheckOutcome& outcome) {
    for (const auto& reason : outcome.reasons)
        std::fprintf(stderr, "zkhost: %s\n", printable(reason).c_str());
}

int reportCheck(const CheckOutcome& outcome, hostimpl::HostEnvironment& env, int timeoutSeconds) {
    // Comes before the code is looked at: a cancelled check is reported as cancelled whatever code
    // it holds.
    if (outcome.cancelled) {
        std::printf("Cancelled: the check did not complete.\n");
        return kExitCancelled;
    }
    if (outcome.code == zko::kCheckFinished) {
        std::vector<Newer> newer = newerComponents(outcome.found, env);
        // What a rollback holds back, as the check's report says.
        zkreport::RunReport report;
        if (zkreport::fromJson(readRunReportText(env.fileService->workingDirectory()), &report,
                               nullptr)) {
            for (const zkreport::ComponentRecord& c : report.components) {
                if (c.outcome == "held-back")
                    std::printf(
                        "%s: %s is held back (rolled back to %s; update --force %s takes it)\n",
                        printable(c.id).c_str(), c.after.c_str(), c.before.c_str(),
                        printable(c.id).c_str());
            }
        }
        // Components held back are still listed here but do not change the exit code: with nothing
        // else newer it is kExitOk.
        if (newer.empty()) {
            std::printf("Up to date: no newer components on the update center.\n");
            printHeldBack(outcome);
            return kExitOk;
        }
        std::printf("Updates available:\n");
        const auto records = recordsById(outcome);
        for (const auto& n : newer) {
            std::printf("  %s: installed %s, available %s\n", printable(n.id).c_str(),
                        n.installed.empty() ? "(none)" : n.installed.c_str(), n.remote.c_str());
            const auto found = records.find(n.id);
            // A component without a record, or any component when no report was read, is listed
            // without notes.
            const zkreport::ComponentRecord* record =
                found == records.end() ? nullptr : found->second;
            if (record && !record->releaseNotes.empty()) {
                std::printf("    Release notes:\n");
                printNotes(record->releaseNotes);
            }
        }
        printHeldBack(outcome);
        return kExitUpdates;
    }
    if (outcome.code == zko::kCheckFailed) {
        printCheckFailure(outcome);
        return kExitCheckFailed;
    }
    // Both cases end with kExitTimeout; only the text tells them apart.
    if (outcome.timedOut)
        std::printf("No outcome: the check made no progress for %d seconds.\n", timeoutSeconds);
    else
        std::printf("No outcome (the event loop ended).\n");
    return kExitTimeout;
}

int reportCheckBeforeUpdate(const CheckOutcome& outcome, int timeoutSeconds) {
    if (outcome.cancelled) {
        std::printf("Cancelled: the check did not complete; nothing was updated.\n");
        return kExitCancelled;
    }
    if (outcome.code == zko::kCheckFailed) {
        printCheckFailure(outcome);
        return kExitCheckFailed;
    }
    if (outcome.code != zko::kCheckFinished) {
        std::printf("No outcome of the check: it made no progress for %d seconds.\n",
                    timeoutSeconds);
        return kExitTimeout;
    }
    // Not an exit code: tells the caller that the check completed and the update may start.
    // Nothing has been printed in this case.
    return -1;
}

void printUpdateStep(const zkreport::StepRecord& step, HostLoop& loop) {
    // Every kind that gets past the switch must set this, since printf cannot take a null format.
    // A new StepKind therefore needs its own case, which either sets a format with one %s or
    // returns.
    const char* format = nullptr;
    switch (step.kind) {
        case zkreport::StepKind::Download:
            // Returns before the progress is erased, so a download leaves it on the screen.
            return;
        case zkreport::StepKind::Unpacked:
            format = "artifact %s: downloaded and unpacked\n";
            break;
        case zkreport::StepKind::DownloadFailed:
            format = "artifact %s: download failed\n";
            break;
        case zkreport::StepKind::UnpackFailed:
            format = "artifact %s: unpacking failed\n";
            break;
        case zkreport::StepKind::ComponentFailed:
            format = "component %s: failed\n";
            break;
    }
    loop.eraseProgress();
    std::printf(format, printable(step.subject).c_str());
    std::fflush(stdout);  // shown as it happens, also in a file
}

int reportUpdate(const UpdateOutcome& outcome, const std::string& componentRegistry,
                 int timeoutSeconds) {
    if (outcome.code == zko::kUpdateRefusedVersionTooLow) {
        std::printf(
            "Refused: the installed version.control does not match the update center's; "
            "a new installation is needed.\n");
        return kExitRefused;
    }
    // No event came in time, so the run may have ended in any state: the registry is not compared
    // and no component is listed.
    if (outcome.code < 0) {
        std::printf("No outcome of the update: it made no progress for %d seconds.\n",
                    timeoutSeconds);
        return kExitTimeout;
    }
    const std::vector<std::string>& selected = outcome.selected;
    // A copy, because operator[] below may insert. Each selected id needs its entry, "(none)" when
    // not installed: a missing one would read as empty and count as changed.
    std::map<std::string, std::string> before = outcome.before;
    // Why each component that failed or was refused was not updated, from the run's report:
    // each followed by "; ". The run's own cause (its commit, say), when it is no component's,
    // is added to each.
    std::map<std::string, std::string> reasons;
    const zkreport::RunReport& report = outcome.report;
    // The kind is tested because the report at hand can still be the check's, until the update
    // run's own replaces it.
    const bool reported = outcome.reported && report.kind == zkreport::RunKind::Update;
    std::string runCause;
    if (reported && outcome.code == zko::kUpdateFailed) {
        // Becomes true when some component's cause has the same words as the run's. The run's
        // cause then stays out of reasons[""], so that a line does not say "disk full; disk full".
        bool ofComponent = false;
        for (const zkreport::ComponentRecord& record : report.components) {
            if ((record.outcome == "failed" || record.outcome == "refused") &&
                !record.cause.words.empty())
                reasons[record.id] += record.cause.words + "; ";
            ofComponent = ofComponent || record.cause.words == report.cause.words;
        }
        if (!report.cause.words.empty()) {
            // Kept even when a component has the same cause: the closing line of a failed run
            // needs it if no component line showed a cause.
            runCause = report.cause.words + "; ";
            if (!ofComponent)
                reasons[""] = runCause;
        }
    }
    // What the next start of the host will see: a component is installed once the run has
    // committed it, whatever the run's outcome.
    hostimpl::ComponentRegistryImpl after;
    // A fresh registry, read from the directory: one loaded before the run would still hold the
    // old versions.
    after.loadDirectory(componentRegistry, nullptr);
    std::map<std::string, std::string> now;
    size_t changed = 0;
    for (const std::string& id : selected) {
        zko::Component* component = after.getComponent(id);
        now[id] = component ? component->version.toString() : std::string("(none)");
        // Compared as text: any difference counts as a change, not only a higher version.
        if (now[id] != before[id]) {
            ++changed;
            std::printf("component %s: installed\n", printable(id).c_str());
        }
    }
    // A failure always says why: the causes zkhost knows by their lines, else every line of the
    // run that reads as a failure.
    const auto joined = [](const std::string& causes) {
        // Cuts the last two characters whatever they are, so the text passed in must end in "; ":
        // "a; b; " becomes "a; b". Empty text stays empty.
        return causes.size() >= 2 ? causes.substr(0, causes.size() - 2) : causes;
    };
    std::string unknownCause;
    if (outcome.code == zko::kUpdateFailed) {
        // A run without a report: what stands for its notes.
        for (const std::string& line : report.notes)
            unknownCause += line + "; ";
        // Never empty after a failure, so every component not updated then gets a cause. After a
        // success or a cancellation it stays empty and the lines end at the version.
        unknownCause = unknownCause.empty() ? std::string("the update service gave no reason")
                                            : joined(unknownCause);
    }
    std::printf(outcome.code == zko::kUpdateSucceeded   ? "Updated:\n"
                : outcome.code == zko::kUpdateCancelled ? "Cancelled:\n"
                                                        : "The update failed:\n");
    bool causeShown = false;
    for (const std::string& id : selected) {
        if (now[id] != before[id]) {
            std::printf("  %s: %s -> %s\n", printable(id).c_str(), before[id].c_str(),
                        now[id].c_str());
        } else {
            // The component's own cause first, then the run's: "disk full; " and "commit failed; "
            // give "disk full; commit failed".
            std::string why = joined(reasons[id] + reasons[""]);
            if (why.empty())
                why = unknownCause;
            causeShown = causeShown || !why.empty();
            std::printf("  %s: not updated, still %s%s%s\n", printable(id).c_str(),
                        before[id].c_str(), why.empty() ? "" : ": ", printable(why).c_str());
        }
    }
    // Reached when every selected component changed, or none was selected, and the run failed all
    // the same: no line above had room for a cause.
    if (outcome.code == zko::kUpdateFailed && !causeShown) {
        // The run's own cause (a commit that failed at its last steps, say) is not on a line
        // above: it follows them.
        const std::string why = runCause.empty() ? unknownCause : joined(runCause);
        std::printf("  the run failed: %s\n", printable(why).c_str());
    }
    // The test for an empty selection matters: 0 changed of 0 selected would otherwise count as
    // complete.
    if (outcome.code == zko::kUpdateFailed && !selected.empty() && changed == selected.size())
        std::printf(
            "The installation is complete all the same: the next start uses the versions "
            "above.\n");
    // Follows the run's code alone, not the number of components changed: a failed run that
    // installed everything still ends with kExitUpdateFailed. Any code not named here counts as a
    // failure too.
    return outcome.code == zko::kUpdateSucceeded   ? kExitOk
           : outcome.code == zko::kUpdateCancelled ? kExitCancelled
                                                   : kExitUpdateFailed;
}

}  // namespace zkhost
