#include "metadata/remote_component_set.h"

#include <wx/xml/xml.h>

#include "metadata/artifact_catalog.h"
#include "metadata/entry_checks.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"
#include "zko/xml.h"

namespace {

// The bit-set value of an optional type attribute: -1 (every bit) when it is absent.
template <class Parse>
int32_t typeAttribute(const wxXmlNode* node, const wxString& name, Parse parse) {
    wxString text;
    if (!node->GetAttribute(name, &text))
        return -1;
    return parse(text);
}

bool accepted(int32_t releaseType, int32_t osType) {
    return (releaseType & 1) && (osType & 1);
}

}  // namespace

void RemoteComponentSet::readSimpleVersionFile(const std::string& path) {
    zko::logLine(5, "Try to open SimpleVersion file ", path);
    if (!zko::fileExists(path)) {
        zko::logLine(5, "SimpleVersionFile ", path, " not exists!");
        return;
    }
    wxXmlDocument doc;
    zko::XmlLimits limits;
    limits.maxFileBytes = kMaxSimpleVersionBytes;
    limits.maxElements = kMaxCenterElements;
    if (!zko::loadXmlDocument(doc, path, limits)) {
        zko::logLine(5, "SimpleVersionFile ", path, " cannot be opened!");
        return;
    }
    const wxXmlNode* root = doc.GetRoot();
    if (!root || root->GetName() != wxS("Components"))
        return;

    for (const wxXmlNode* node = root->GetChildren(); node; node = node->GetNext()) {
        if (node->GetType() != wxXML_ELEMENT_NODE || node->GetName() != wxS("Component"))
            continue;
        const int32_t releaseType =
            typeAttribute(node, wxS("ReleaseType"), zko::Component::getComponentReleaseType);
        if (!(releaseType & 1))
            continue;
        const int32_t osType =
            typeAttribute(node, wxS("OSType"), zko::Component::getComponentOSType);
        if (!(osType & 1))
            continue;
        wxString idText;
        if (!node->GetAttribute(wxS("ID"), &idText))
            continue;
        wxString versionText;
        if (!node->GetAttribute(wxS("Version"), &versionText))
            continue;

        std::string id = zko::toAnsi(idText);
        if (!acceptRemoteId(id, "Skipped remote version entry"))
            continue;
        zko::Version version(0, 0, 0, 0);
        version.fromString(zko::toAnsi(versionText));
        versions[std::move(id)] = version;
    }
    kind = versions.empty() ? 0 : 1;
}

void RemoteComponentSet::loadRegistry(const std::string& registryDirectory,
                                      const wxString& server) {
    zko::logLine(5, "Try to open registry ", registryDirectory, ", url = ", zko::toAnsi(server));
    const std::vector<std::string> lists =
        zko::getAllFilesOfExternsion(registryDirectory, "artifactlist");
    if (lists.empty()) {
        kind = 0;
        return;
    }
    zko::ref_ptr<ArtifactCatalog> catalog(new ArtifactCatalog);
    catalog->readArtifactList(zko::toUnicode(lists.front()));

    for (const std::string& path : zko::getAllFilesOfExternsion(registryDirectory, "component")) {
        zko::ref_ptr<zko::Component> component;
        if (fileSizeWithin(path, kMaxComponentFileBytes))
            component = zko::Component::fromXMLFile(path);
        if (!component) {
            zko::logLine(7, "Warning!!! Component file ", path, " invalid.");
            continue;
        }
        if (!acceptRemoteId(component->id, "Skipped remote component"))
            continue;
        // Artifacts given in full in the component file; those of the catalog are checked there.
        zko::ArtifactList& artifacts = component->artifacts;
        size_t kept = 0;
        for (size_t i = 0; i < artifacts.size(); ++i) {
            if (artifacts[i] && acceptArtifactLocation(artifacts[i]->location))
                artifacts[kept++] = artifacts[i];
        }
        artifacts.resize(kept);
        zko::Component::doArtifacts(*component, catalog->artifactsByDirectory,
                                    catalog->artifactsByLocation);
        addRemoteComponent(component);
    }

    const wxString address = zko::getServerAddressWithHttp(server);
    const wxString directory = zko::getServerDirectoryWithHttp(server);
    for (const auto& entry : components) {
        for (const auto& artifact : entry.second->artifacts) {
            if (!artifact)
                continue;
            const wxString location = zko::toUnicode(artifact->location);
            zko::replaceSubString(artifact->url, wxS("!server"), address);
            zko::replaceSubString(artifact->url, wxS("!dir"), directory);
            zko::replaceSubString(artifact->url, wxS("!location"), location);
            zko::replaceSubString(artifact->url, wxS("!default"),
                                  directory + wxS("/") + location + wxS(".rar"));
        }
    }
    kind = components.empty() ? 0 : 2;
}

void RemoteComponentSet::addRemoteComponent(const zko::ref_ptr<zko::Component>& component) {
    if (!component || !accepted(component->releaseType, component->osType))
        return;
    auto found = components.find(component->id);
    if (found == components.end()) {
        zko::logLine(5, "Found Remote component ", *component);
        components.emplace(component->id, component);
    } else if (found->second->version < component->version) {
        found->second = component;
    }
}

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

zko::Component* RemoteComponentSet::findComponent(const std::string& id) const {
    auto found = components.find(id);
    return found == components.end() ? nullptr : found->second.get();
}

bool RemoteComponentSet::isUpdateAvailable(zko::ComponentRegistry* registry) const {
    VersionMap installed;
    if (registry)
        collectVersions(installed, registry->listComponents("", 2));
    return !compareVersionMaps(installed, versions);
}

bool RemoteComponentSet::isNewerThan(const RemoteComponentSet& previous) const {
    if (previous.kind == 1)
        return !compareVersionMaps(previous.versions, versions);
    VersionMap held;
    collectVersions(held, previous.getComponents(""));
    return !compareVersionMaps(held, versions);
}
