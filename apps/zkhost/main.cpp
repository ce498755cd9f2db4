// zkhost: the reference host application. It provides the host contract over an installation
// tree described by an INI file, loads the plug-ins of its plug-in directory and drives the update
// service from the command line.
//
// What is where: the command line (arguments.h), the configuration (host_config.h), the console
// and GUI hosts (toolkit_host.h), the waits and the cancel signals (host_loop.h,
// cancel_signals.h), one run of a command (host_run.h, status.h), what the run's report
// tells (run_follower.h) and what is printed of it (run_output.h).

#include <wx/app.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "apps/zkhost/arguments.h"
#include "apps/zkhost/cancel_signals.h"
#include "apps/zkhost/child_output.h"
#include "apps/zkhost/exit_codes.h"
#include "apps/zkhost/host_config.h"
#include "apps/zkhost/host_loop.h"
#include "apps/zkhost/host_run.h"
#include "apps/zkhost/toolkit_host.h"
#include "zko/log.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Blocks of 4 MiB and more (the run report's text, a registry's artifact list of many
    // components) are mapped and given back when freed; the heap keeps 8 MiB free at its top for
    // the smaller ones. By default glibc raises the threshold to the largest mapped block freed,
    // after which the next ones come from the heap, where the small blocks allocated after them
    // keep their room for good: with 100,000 components, about 25 MB of the largest resident
    // memory.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
    zkhost::Options options;
    int early = zkhost::parseArguments(argc, argv, &options);
    if (early >= 0)
        return early;

    zkhost::HostConfig config;
    std::string error;
    if (!zkhost::loadHostConfig(options.config, &config, &error)) {
        std::fprintf(stderr, "zkhost: %s\n", error.c_str());
        return zkhost::kExitConfig;
    }

    const std::string workingNote = zkhost::prepareWorkingDirectory(options, config);
    if (options.command != "status" && !zkhost::installCancelSignals())
        std::fprintf(stderr, "zkhost: cannot watch for SIGINT, SIGTERM and SIGHUP: %s\n",
                     std::strerror(errno));
    zkhost::keepChildOutputAway(config.logFile);

    // A toolkit assertion would open a modal dialog and hang an unattended run: it goes to the
    // log instead (wxWidgets 3.2 can assert on its wake-up pipe when child processes end while
    // worker threads queue events).
    wxSetAssertHandler([](const wxString& file, int line, const wxString& function,
                          const wxString& condition, const wxString& message) {
        zko::logLine(1, "Toolkit assertion ", file, ":", line, " in ", function, ": ", condition,
                     " ", message);
    });
    // Only the update run shows a window, and only where there is a display: without one (a
    // timer, a cron job, a service) zkhost is a console host, and the service updates without
    // its window. Status and check never connect to a display, nor map the GUI toolkit: that is
    // zkhost's GUI part, loaded here only. Once loaded it stays until zkhost ends: the toolkit's
    // GUI libraries (GTK, Xlib) are not made to be unloaded, and keep what they allocated when
    // they were loaded.
    zkhost::ToolkitHost toolkit;
    const int started = toolkit.start(options.command == "update", argv[0]);
    if (started >= 0)
        return started;
    zkhost::HostLoop loop;
    loop.setToolkit(toolkit.keptLoop(), toolkit.gui());
    std::unique_ptr<zkhost::CancelSignalWatch> signals;
    if (options.command != "status")
        signals = std::make_unique<zkhost::CancelSignalWatch>(
            [&loop](int number) { loop.onCancelSignal(number); });
    int result = zkhost::kExitOk;
    {
        zkhost::HostRun run(options, config, loop);
        result = run.run(workingNote);
    }
    signals.reset();
    std::fflush(stdout);
    toolkit.finish();
    return result;
}
