#include "metadata/remote_component_set.h"

#include <cstring>
#include <vector>

#include "metadata/artifact_catalog.h"
#include "metadata/entry_checks.h"
#include "service/run_notes.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"
#include "zko/xml.h"

namespace {

bool accepted(int32_t releaseType, int32_t osType) {
    // Bit 0 must be set in both values. An unset type is -1, which has that bit, so it passes; 3
    // passes too, while 2 is turned down.
    return (releaseType & 1) && (osType & 1);
}

// The bit-set value of an optional type attribute: -1 (every bit) when it is absent.
template <class Parse>
int32_t typeAttribute(const char* text, Parse parse) {
    // Text that is not valid UTF-8 reaches `parse` as an empty string, which is not the same as an
    // absent attribute.
    return text ? parse(wxString::FromUTF8(text)) : -1;
}

// Collects the accepted entries of a version list as it is parsed. Whether the document is a
// version list at all (well-formed, root "Components") is known only at its end, so the entries
// are judged further (and logged) afterwards.
class VersionListReader : public zko::XmlElementHandler {
public:
    // Holds copies, because the entries are used after parsing has ended.
    struct Entry {
        std::string id;
        std::string version;
    };
    std::vector<Entry> entries;
    bool otherRoot = false;

    bool startElement(unsigned depth, const char* name, const char* const* attributes) override {
        if (depth == 0) {
            otherRoot = std::strcmp(name, "Components") != 0;
            return true;  // read on all the same: a malformed file is reported as such
        }
        // Depth 1 means a direct child of the root; a "Component" nested deeper is ignored.
        if (depth != 1 || otherRoot || std::strcmp(name, "Component") != 0)
            return true;
        const char* release = nullptr;
        const char* os = nullptr;
        const char* id = nullptr;
        const char* version = nullptr;
        // Names and values alternate in the array, hence the step of two, and a null ends it. The
        // null checks on the four pointers make the first match of a name count.
        for (const char* const* a = attributes; a[0] && a[1]; a += 2) {
            if (!release && std::strcmp(a[0], "ReleaseType") == 0)
                release = a[1];
            else if (!os && std::strcmp(a[0], "OSType") == 0)
                os = a[1];
            else if (!id && std::strcmp(a[0], "ID") == 0)
                id = a[1];
            else if (!version && std::strcmp(a[0], "Version") == 0)
                version = a[1];
        }
        // The same bit test as accepted() applies to components, made here so that unwanted
        // entries are not stored at all.
        if (!(typeAttribute(release, zko::Component::getComponentReleaseType) & 1))
            return true;
        if (!(typeAttribute(os, zko::Component::getComponentOSType) & 1))
            return true;
        // An entry lacking either attribute is dropped without a log line. An attribute that is
        // present but empty still counts as given.
        if (id && version)
            entries.push_back({id, version});
        return true;
    }
};

}  // namespace

void RemoteComponentSet::readSimpleVersionFile(const std::string& path) {
    zko::logLine(5, "Try to open SimpleVersion file ", path);
    if (!zko::fileExists(path)) {
        zkservice::logReason("SimpleVersionFile ", path, " not exists!");
        return;
    }
    // Read as it is parsed, without a document.
    VersionListReader reader;
    zko::XmlLimits limits;
    limits.maxFileBytes = kMaxSimpleVersionBytes;
    limits.maxElements = kMaxCenterElements;
    limits.maxAttributeBytes = kMaxCenterAttributeBytes;
    zko::XmlLimit broken = zko::XmlLimit::None;
    if (!zko::readXmlFile(path, reader, limits, &broken)) {
        zkservice::logReason("SimpleVersionFile ", path, " cannot be opened!");
        logBrokenLimit(path, broken, limits);
        return;
    }
    if (reader.otherRoot) {
        zkservice::logReason("SimpleVersionFile ", path,
                             " is no version list (its root element is not "
                             "Components)");
        return;
    }

    for (VersionListReader::Entry& entry : reader.entries) {
        if (!acceptRemoteId(entry.id, "Skipped remote version entry"))
            continue;
        zko::Version version(0, 0, 0, 0);
        version.fromString(entry.version);
        versions[std::move(entry.id)] = version;
    }
    kind = versions.empty() ? Kind::Nothing : Kind::VersionList;
    if (kind == RemoteComponentSet::Kind::Nothing)
        zkservice::logReason("SimpleVersionFile ", path, " names no component");
}

namespace {

// Takes every element; used only to learn which limit a refused component file broke.
class AnyElement : public zko::XmlElementHandler {
public:
    bool startElement(unsigned, const char*, const char* const*) override { return true; }
};

// Reads the file a second time, after it failed to give a component. If this read succeeds, the
// file broke no limit set here and nothing more is logged.
void logComponentFileLimit(const std::string& path) {
    AnyElement any;
    zko::XmlLimits limits;
    limits.maxFileBytes = kMaxComponentFileBytes;
    zko::XmlLimit broken = zko::XmlLimit::None;
    if (!zko::readXmlFile(path, any, limits, &broken))
        logBrokenLimit(path, broken, limits);
}

}  // namespace

namespace {

// Why the component lacks an artifact it names after its references were resolved, or empty.
// `directories`: the artifact directories the component named before they were resolved.
// `listPath`: the artifact list's file.
std::string missingArtifactCause(const zko::Component& component, const ArtifactCatalog& catalog,
                                 const std::vector<std::string>& directories,
                                 const std::string& listPath) {
    const auto refused = [&catalog](const std::string& location) {
        auto it = catalog.skippedLocations.find(location);
        return "its artifact \"" + printableName(location) + "\" was refused (" +
               (it == catalog.skippedLocations.end() ? std::string("unsafe") : it->second) + ")";
    };
    if (!component.artifactRefs.empty()) {
        const std::string& location = component.artifactRefs.front();
        if (catalog.skippedLocations.count(location))
            return refused(location);
        return "its artifact \"" + printableName(location) + "\" is not in the artifact list";
    }
    if (!component.directoryRefs.empty())
        return "its artifact directory \"" + printableName(component.directoryRefs.front()) +
               "\" is not in the artifact list";
    for (const std::string& directory : directories) {
        auto it = catalog.skippedByDirectory.find(directory);
        if (it != catalog.skippedByDirectory.end() && !it->second.empty())
            return refused(it->second.front());
        auto dropped = catalog.droppedByDirectory.find(directory);
        if (dropped != catalog.droppedByDirectory.end() && !dropped->second.empty())
            return "its artifact directory \"" + printableName(directory) + "\" in " +
                   printableName(listPath) + " lost an element: " + dropped->second.front();
    }
    return std::string();
}

}  // namespace

void RemoteComponentSet::loadRegistry(const std::string& registryDirectory,
                                      const wxString& server) {
    zko::logLine(5, "Try to open registry ", registryDirectory, ", url = ", zko::toAnsi(server));
    const std::vector<std::string> lists =
        zko::getAllFilesOfExternsion(registryDirectory, "artifactlist");
    // Without its artifact list a registry names nothing to download: it is not used.
    if (lists.empty()) {
        zkservice::logReason("Registry ", registryDirectory, " has no artifact list");
        kind = RemoteComponentSet::Kind::Nothing;
        return;
    }
    zko::ref_ptr<ArtifactCatalog> catalog(new ArtifactCatalog);
    if (!catalog->readArtifactList(zko::toUnicode(lists.front()))) {
        zkservice::logReason("Artifact list ", lists.front(), " cannot be read");
        kind = RemoteComponentSet::Kind::Nothing;
        return;
    }

    // Moved: the catalog goes at the end.
    artifactDigests = std::move(catalog->digestsByLocation);
    artifactPatches = std::move(catalog->patchesByLocation);
    {
        const std::string directory = zko::toAnsi(zko::getServerDirectoryWithHttp(server));
        for (auto& entry : artifactPatches)
            entry.second.url = directory + "/" + entry.second.url;
    }
    for (const std::string& path : zko::getAllFilesOfExternsion(registryDirectory, "component")) {
        zko::ref_ptr<zko::Component> component =
            zko::Component::fromXMLFile(path, kMaxComponentFileBytes);
        if (!component) {
            zko::logLine(7, "Warning!!! Component file ", path, " invalid.");
            logComponentFileLimit(path);
            continue;
        }
        if (!acceptRemoteId(component->id, "Skipped remote component"))
            continue;
        for (const std::string& element : component->unreadElements)
            zkservice::logReason("Skipped artifact element of component file ", printableName(path),
                                 ": ", element);
        // Artifacts given in full in the component file; those of the catalog are checked there.
        zko::ArtifactList& artifacts = component->artifacts;
        std::string cause;  // why the component cannot be installed whole
        size_t kept = 0;
        for (size_t i = 0; i < artifacts.size(); ++i) {
            if (artifacts[i] && acceptArtifactLocation(artifacts[i]->location)) {
                artifacts[kept++] = artifacts[i];
            } else if (artifacts[i] && cause.empty()) {
                const char* problem = zko::relativePathProblem(artifacts[i]->location);
                cause = "its artifact \"" + printableName(artifacts[i]->location) +
                        "\" was refused (" + (problem ? problem : "unsafe") + ")";
            }
        }
        artifacts.resize(kept);
        if (cause.empty() && !component->unreadElements.empty())
            cause = "its component file " + printableName(path) +
                    " lost an element: " + component->unreadElements.front();
        const std::vector<std::string> directories = component->directoryRefs;
        zko::Component::doArtifacts(*component, catalog->artifactsByDirectory,
                                    catalog->artifactsByLocation);
        if (cause.empty())
            cause = missingArtifactCause(*component, *catalog, directories, lists.front());
        addRemoteComponent(component);
        if (findComponent(component->id) == component.get()) {
            if (cause.empty())
                incomplete.erase(component->id);
            else
                incomplete[component->id] = cause;
        }
    }

    const wxString address = zko::getServerAddressWithHttp(server);
    const wxString directory = zko::getServerDirectoryWithHttp(server);
    const wxString server_ = wxS("!server"), dir_ = wxS("!dir"), location_ = wxS("!location"),
                   default_ = wxS("!default");
    for (const auto& entry : components) {
        for (const auto& artifact : entry.second->artifacts) {
            // Every placeholder starts with "!": a url without one is left as it is. The texts
            // that replace "!location" and "!default" are made only when the url still holds
            // them at their turn.
            if (!artifact || artifact->url.find(wxS('!')) == wxString::npos)
                continue;
            wxString& url = artifact->url;
            zko::replaceSubString(url, server_, address);
            zko::replaceSubString(url, dir_, directory);
            wxString location;
            if (url.find(location_) != wxString::npos || url.find(default_) != wxString::npos)
                location = zko::toUnicode(artifact->location);
            zko::replaceSubString(url, location_, location);
            if (url.find(default_) != wxString::npos)
                zko::replaceSubString(url, default_, directory + wxS("/") + location + wxS(".rar"));
        }
    }
    kind = components.empty() ? Kind::Nothing : Kind::Registry;
    if (kind == RemoteComponentSet::Kind::Nothing)
        zkservice::logReason(
            "Registry ", registryDirectory,
            " offers no component (none is valid, released for this system and of an "
            "acceptable id)");
}

void RemoteComponentSet::addRemoteComponent(const zko::ref_ptr<zko::Component>& component) {
    if (!component || !accepted(component->releaseType, component->osType))
        return;
    auto found = components.find(component->id);
    if (found == components.end()) {
        zko::logLine(5, "Found Remote component ", *component);
        // The first component of an id is logged; a later replacement is not. The comparison below
        // is strict, so of two equal versions the earlier one stays: 1.0, 2.0, 1.5 leaves 2.0.
        components.emplace(component->id, component);
    } else if (found->second->version < component->version) {
        found->second = component;
    }
}

// The list holds references to the same component objects as the set, not copies. An unknown name
// gives an empty list.
zko::ComponentList RemoteComponentSet::getComponents(const std::string& name) const {
    zko::ComponentList list;
    if (name.empty()) {
        list.reserve(components.size());
        for (const auto& entry : components)
            list.push_back(entry.second);
    } else {
        auto found = components.find(name);
        if (found != components.end())
            list.push_back(found->second);
    }
    return list;
}

const std::string* RemoteComponentSet::incompleteCause(const std::string& id) const {
    auto found = incomplete.find(id);
    // Points into `incomplete`, so it must not be used after loadRegistry erases or rewrites that
    // entry.
    return found == incomplete.end() ? nullptr : &found->second;
}

zko::Component* RemoteComponentSet::findComponent(const std::string& id) const {
    auto found = components.find(id);
    // The raw pointer adds no reference: a newer version taken in later can free the component
    // unless someone else holds it.
    return found == components.end() ? nullptr : found->second.get();
}

bool RemoteComponentSet::isUpdateAvailable(
    zko::ComponentRegistry* registry, const std::map<std::string, zko::Version>& heldBack) const {
    VersionMap installed;
    if (registry)
        collectVersions(installed, registry->listComponents("", 2));
    // A version that a rollback took back counts as installed: it is not offered again.
    for (const auto& held : heldBack) {
        auto found = installed.find(held.first);
        if (found != installed.end() && found->second < held.second)
            found->second = held.second;
    }
    return !compareVersionMaps(installed, versions);
}

bool RemoteComponentSet::isNewerThan(const RemoteComponentSet& previous) const {
    if (previous.kind == RemoteComponentSet::Kind::VersionList)
        return !compareVersionMaps(previous.versions, versions);
    VersionMap held;
    collectVersions(held, previous.getComponents(""));
    return !compareVersionMaps(held, versions);
}
