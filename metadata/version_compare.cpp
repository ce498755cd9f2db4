#include "metadata/version_compare.h"

#include <sstream>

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
    return out << "Type = " << toAnsi(Component::getComponentTypeName(component.type))
               << ", ComID = " << component.id << ", Version = " << component.version
               << ", Name = " << toAnsi(component.name) << ", ReleaseType = "
               << toAnsi(Component::getComponentReleaseTypeName(component.releaseType))
               << ", OSType = " << toAnsi(Component::getComponentOSTypeName(component.osType))
               << ", Status = " << toAnsi(Component::getComponentStatusName(component.status));
}

Log& operator<<(Log& log, const Component& component) {
    if (log.enabled())
        log << describeComponent(component);
    return log;
}

}  // namespace zko

std::string describeComponent(const zko::Component& component) {
    std::ostringstream out;
    out << component;
    return out.str();
}

bool compareVersionMaps(const VersionMap& local, const VersionMap& remote) {
    if (local.size() != remote.size()) {
        zko::logLine(7, "Local size of components is ", local.size(), ", but remote is ",
                     remote.size());
        return false;
    }
    auto l = local.begin();
    auto r = remote.begin();
    for (; l != local.end(); ++l, ++r) {
        if (l->first != r->first) {
            zko::logLine(7, "Local id is ", l->first, ", but remote is ", r->first);
            return false;
        }
        if (l->second < r->second) {
            zko::logLine(7, "Local version is ", l->second, ", but remote is ", r->second);
            return false;
        }
    }
    return true;
}

void collectVersions(VersionMap& map, const zko::ComponentList& list) {
    for (const auto& component : list) {
        if (component)
            map[component->id] = component->version;
    }
}
