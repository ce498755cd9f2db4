/*
 * Orders and prints versions, describes components and decides whether a local set of versions is
 * up to date with a remote one. collectVersions turns a component list into a map by id, and
 * compareVersionMaps walks two such maps using the version order defined here. The stream and log
 * operators for components share describeComponent, so their text cannot drift apart.
 */
#include "metadata/version_compare.h"

#include <ostream>

#include "zko/strings.h"

namespace zko {

bool operator<(const Version& a, const Version& b) {
    for (int i = 0; i < 4; ++i) {
        if (a.number[i] != b.number[i])
            return a.number[i] < b.number[i];
    }
    return false;
}

bool operator>=(const Version& a, const Version& b) {
    return !(a < b);
}

bool operator<=(const Version& a, const Version& b) {
    return a < b || a == b;
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
    return out << version.number[0] << '.' << version.number[1] << '.' << version.number[2] << '.'
               << version.number[3];
}

std::ostream& operator<<(std::ostream& out, const Component& component) {
    return out << describeComponent(component);
}

Log& operator<<(Log& log, const Component& component) {
    // Checked first so that the description is not built for a line that will be dropped.
    if (log.enabled())
        log << describeComponent(component);
    return log;
}

}  // namespace zko

std::string describeComponent(const zko::Component& component) {
    // Appended piece by piece: a string stream costs more than the text itself.
    std::string text = "Type = ";
    text += zko::toAnsi(zko::Component::getComponentTypeName(component.type));
    text += ", ComID = ";
    text += component.id;
    text += ", Version = ";
    text += component.version.toString();
    text += ", Name = ";
    text += zko::toAnsi(component.name);
    text += ", ReleaseType = ";
    text += zko::toAnsi(zko::Component::getComponentReleaseTypeName(component.releaseType));
    text += ", OSType = ";
    text += zko::toAnsi(zko::Component::getComponentOSTypeName(component.osType));
    text += ", Status = ";
    text += zko::toAnsi(zko::Component::getComponentStatusName(component.status));
    return text;
}

bool compareVersionMaps(const VersionMap& local, const VersionMap& remote) {
    if (local.size() != remote.size()) {
        zko::logLine(7, "Local size of components is ", local.size(), ", but remote is ",
                     remote.size());
        return false;
    }
    auto l = local.begin();
    auto r = remote.begin();
    // Both maps have the same size and are sorted by id, so r stays valid as long as l does, and
    // the first unequal pair of ids proves that the sets differ.
    for (; l != local.end(); ++l, ++r) {
        if (l->first != r->first) {
            zko::logLine(7, "Local id is ", l->first, ", but remote is ", r->first);
            return false;
        }
        // Only a lower local version ends the walk; an equal or newer one passes and the next
        // entry is looked at.
        if (l->second < r->second) {
            zko::logLine(7, "Local version is ", l->second, ", but remote is ", r->second);
            return false;
        }
    }
    return true;
}

void collectVersions(VersionMap& map, const zko::ComponentList& list) {
    for (const auto& component : list) {
        // Null list entries are skipped because the next line dereferences the pointer.
        if (component)
            map[component->id] = component->version;
    }
}
