#pragma once
// The result of one stage of an update check: the remote versions read from the version list, or
// the remote components read from the registry.

#include <cstdint>
#include <map>
#include <string>

#include <wx/string.h>

#include "host/host_interfaces.h"
#include "metadata/artifact_catalog.h"
#include "metadata/version_compare.h"
#include "trust/sha256.h"
#include "zko/component.h"
#include "zko/referenced.h"

class RemoteComponentSet : public zko::SafeReferenced {
public:
    RemoteComponentSet() = default;

    // Remote components read from the registry, by id (empty when filled from a version list).
    std::map<std::string, zko::ref_ptr<zko::Component>> components;
    // Remote versions read from the version list, by id (empty when filled from a registry).
    VersionMap versions;
    // What was read: nothing usable, a version list (`versions` filled and not empty), or a
    // registry (`components` filled and not empty).
    enum class Kind { Nothing, VersionList, Registry };
    Kind kind = Kind::Nothing;
    // From the registry's artifact list: the size and SHA-256 of each artifact's archive that it
    // announces, by location. Every download of such an artifact is checked against it.
    std::map<std::string, zktrust::SizedDigest> artifactDigests;
    // The patches the registry offers, by location, their URLs made absolute for its server
    // (metadata/artifact_catalog.h).
    std::map<std::string, PatchOffer> artifactPatches;
    // True when the registry was accepted under a signed statement: every artifact must then
    // have its digest.
    bool verified = false;

    // Reads the extracted "simpleversion" file at `path` into `versions` and sets `kind`.
    void readSimpleVersionFile(const std::string& path);

    // Reads the extracted registry directory: the first artifact list and every ".component"
    // file, keeping per id the newest acceptable component, and resolves the url templates of the
    // kept components' artifacts for `server`, the URL the registry came from. Sets `kind`.
    void loadRegistry(const std::string& registryDirectory, const wxString& server);

    // Keeps the component when its release and OS types are accepted and no newer or equal
    // version of its id is held already.
    void addRemoteComponent(const zko::ref_ptr<zko::Component>& component);

    // The components whose id is `name`, or all of them when `name` is empty, in id order.
    zko::ComponentList getComponents(const std::string& name) const;
    // The component of that id (the set keeps the reference), or null.
    zko::Component* findComponent(const std::string& id) const;
    // Why the kept component of that id cannot be installed whole (an artifact it names was
    // dropped when the registry was read, or is not in the artifact list), or null.
    const std::string* incompleteCause(const std::string& id) const;

    // Causes of incomplete kept components, by id (see incompleteCause).
    std::map<std::string, std::string> incomplete;

    // True when the installed components of `registry` are not up to date with `versions`.
    // A null registry counts as one with no installed components.
    // `heldBack`: versions a rollback took back (report/held_back.h), which count as installed.
    bool isUpdateAvailable(zko::ComponentRegistry* registry,
                           const std::map<std::string, zko::Version>& heldBack = {}) const;
    // True when `versions` are not covered by the previous set (its versions when it was read
    // from a version list, otherwise the versions of its components).
    bool isNewerThan(const RemoteComponentSet& previous) const;
};

// Size limits of a "simpleversion" file and of one ".component" file of the registry. Both are
// read whole into memory once, then parsed without building a document.
constexpr size_t kMaxSimpleVersionBytes = 16u * 1024 * 1024;
constexpr size_t kMaxComponentFileBytes = 1u * 1024 * 1024;
