#pragma once
// Reading the run report that a run left in the working directory, as a host would, after two
// independent checks: python3's standard JSON reader parses it, and it matches the documented
// schema (docs/run-report.schema.json, checked with python3's jsonschema). Debian's own python3,
// whose jsonschema scripts/install-deps.sh installs, whatever other python3 comes first on PATH.

#include <string>

#include "host/update_service_api.h"
#include "report/run_report.h"
#include "testing/zkhost/run_command.h"

namespace zkhosttest {

// "" with `report` filled when the report in `workingDirectory` is sound; otherwise what is
// wrong with it.
inline std::string readRunReport(const std::string& workingDirectory, zkreport::RunReport* report) {
    const std::string path = zkreport::reportPath(workingDirectory);
    const Outcome parsed =
        runCommandOnce("/usr/bin/python3 -m json.tool '" + path + "' > /dev/null");
    if (parsed.exitCode != 0)
        return "not JSON to python3 -m json.tool: " + parsed.out;
    const Outcome valid = runCommandOnce(
        "/usr/bin/python3 -c 'import json, sys, jsonschema; "
        "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))' '" +
        path + "' '" + std::string(ZK_SOURCE_DIR) + "/docs/run-report.schema.json'");
    if (valid.exitCode != 0)
        return "does not match the schema: " + valid.out;
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
    }
    std::string error;
    if (!zkreport::fromJson(text, report, &error))
        return "not read back: " + error;
    return std::string();
}

// The record of the component `id`, or null.
inline const zkreport::ComponentRecord* componentOf(const zkreport::RunReport& report,
                                                    const std::string& id) {
    for (const zkreport::ComponentRecord& record : report.components) {
        if (record.id == id)
            return &record;
    }
    return nullptr;
}

}  // namespace zkhosttest
