#pragma once
// What the dynamic loader maps for a command line: the record LD_DEBUG=files writes for the
// command and every process it starts (a file per process), for the tests that show which
// commands never load the GUI toolkit.

#include <string>

#include "testing/testhost/test_host.h"
#include "testing/zkhost/run_command.h"

namespace zkhosttest {

// The GUI parts of zkhost and of the module, the toolkit's GUI libraries, GTK, GDK and Xlib.
inline const char* const kGuiLibraries[] = {"libzkhostgui", "libupdatewindow", "libwx_gtk3u",
                                            "libgtk",       "libgdk",          "libX11"};

struct LoadRecord {
    Outcome outcome;
    std::string loaded;  // the loader's record, every process's after another
};

// Runs `commandLine` once through env, after the variables of `environment` (env's own syntax,
// e.g. "-u DISPLAY" or "DISPLAY=:1"), with the loader writing its record.
inline LoadRecord runRecordingLoads(const std::string& environment,
                                    const std::string& commandLine) {
    testhost::TempDir record;
    LoadRecord r;
    r.outcome = runCommandOnce("env " + environment + " LD_DEBUG=files LD_DEBUG_OUTPUT=" +
                               record.file("ld") + " " + commandLine);
    for (const std::string& name : record.list())
        r.loaded += testhost::readFile(record.file(name));
    return r;
}

}  // namespace zkhosttest
