/*
 * Tests and rewrites names before they are kept or logged, and writes the log lines for refusals.
 * The two accept functions share one pattern: a zko check returns null or a reason, and a reason
 * is logged with the name passed through printableName, so that a control character in the name
 * cannot break the log line.
 */
#include "metadata/entry_checks.h"

#include "service/run_notes.h"
#include "zko/component.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {
constexpr size_t kMaxPrintedName = 256;
}

std::string printableName(const std::string& text) {
    std::string shown = zko::limitStringSize(text, kMaxPrintedName);
    for (char& c : shown) {
        // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative
        // and count as a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            c = '?';
    }
    return shown;
}

std::string registryKey(const std::string& id) {
    std::string key;
    key.reserve(id.size());
    for (char c : id) {
        if (c == ' ')
            continue;
        // "My Tool 2" gives "mytool2". The range test does not depend on the locale, and bytes
        // outside ASCII pass unchanged.
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return key;
}

bool acceptRemoteId(const std::string& id, const char* what) {
    const char* problem = zko::fileNameProblem(id);
    if (!problem)
        return true;
    zkservice::logReason(what, " \"", printableName(id), "\": ", problem);
    return false;
}

bool acceptArtifactLocation(const std::string& location) {
    const char* problem = zko::relativePathProblem(location);
    if (!problem)
        return true;
    zkservice::logReason("Skipped artifact \"", printableName(location), "\": ", problem);
    return false;
}

void logBrokenLimit(const std::string& path, zko::XmlLimit broken, const zko::XmlLimits& limits) {
    const std::string shown = printableName(path);
    switch (broken) {
        case zko::XmlLimit::FileBytes:
            zkservice::logReason(shown, " is larger than the limit of ", limits.maxFileBytes,
                                 " bytes");
            break;
        case zko::XmlLimit::Depth:
            zkservice::logReason(shown, " is nested deeper than the limit of ", limits.maxDepth,
                                 " elements");
            break;
        case zko::XmlLimit::Elements:
            zkservice::logReason(shown, " has more elements than the limit of ",
                                 limits.maxElements);
            break;
        case zko::XmlLimit::AttributeBytes:
            zkservice::logReason(shown, " has an attribute longer than the limit of ",
                                 limits.maxAttributeBytes, " bytes");
            break;
        // No limit was broken: the read failed for another reason, and nothing is logged here.
        case zko::XmlLimit::None:
            break;
    }
}
