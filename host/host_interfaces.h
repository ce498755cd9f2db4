#pragma once
// The interfaces a host application hands out through invoke(). Each interface's operations sit at
// fixed virtual slots, counted from 1 (the destructor) in declaration order; slots marked reserved
// are part of the layout and must stay where they are. Hosts built separately rely on this layout.

#include <string>
#include <vector>

#include <wx/string.h>

#include "zko/artifact.h"
#include "zko/component.h"
#include "zko/event.h"
#include "zko/referenced.h"

namespace zko {

// invoke() ids.
enum HostInterfaceId : int {
    kServiceRegistryId = 1025,
    kInfoRegistryId = 6455,
    kComponentRegistryId = 34952,
    kEventBusId = 6208,
    kResourceRegistryId = 6473,
};

// Registry of live services (plug-ins register theirs; the host registers "FileService").
class ServiceRegistry {
public:
    virtual ~ServiceRegistry() = default;                                                // 1
    virtual bool registerService(SafeReferenced* service, const std::string& name) = 0;  // 2
    virtual bool unregisterService(SafeReferenced* service) = 0;                         // 3
    virtual void reserved4() {}                                                          // 4
    // flag 1: the live service only. Null when no service of that name is registered.
    virtual SafeReferenced* findService(const std::string& name, int flag) = 0;  // 5
};

// Registry of the host's information services ("ConfigInfo", "NetInfo", "GlobalUI").
class InfoRegistry {
public:
    virtual ~InfoRegistry() = default;                                           // 1
    virtual void reserved2() {}                                                  // 2
    virtual void reserved3() {}                                                  // 3
    virtual void reserved4() {}                                                  // 4
    virtual SafeReferenced* findService(const std::string& name, int flag) = 0;  // 5
};

// The installed components.
class ComponentRegistry {
public:
    virtual ~ComponentRegistry() = default;  // 1
    virtual void reserved2() {}              // 2
    virtual void reserved3() {}              // 3
    // name "": every component; otherwise the components of that id. mode 2: installed ones.
    virtual ComponentList listComponents(const std::string& name, int mode) = 0;  // 4
    virtual void reserved5() {}                                                   // 5
    virtual void reserved6() {}                                                   // 6
    virtual void reserved7() {}                                                   // 7
    virtual void reserved8() {}                                                   // 8
    virtual Component* getComponent(const std::string& id) = 0;                   // 9
    virtual void reserved10() {}                                                  // 10
    virtual Artifact* getArtifact(const std::string& location) = 0;               // 11
};

// The host's event bus. post() takes its own reference when it keeps the event. enter() and
// leave() bracket work that touches the host's windows from a plug-in.
class EventBus {
public:
    virtual ~EventBus() = default;        // 1
    virtual bool post(Event* event) = 0;  // 2
    virtual void reserved3() {}           // 3
    virtual void leave() = 0;             // 4
    virtual void enter() = 0;             // 5
};

// The resource files and numbered texts of one component.
class ComponentResources {
public:
    virtual ~ComponentResources() = default;  // 1
    virtual void reserved2() {}               // 2
    virtual void reserved3() {}               // 3
    // Full path of one of the component's resource files; empty when it has none of that name.
    virtual wxString getResourcePath(const std::string& fileName) = 0;  // 4
    virtual void reserved5() {}                                         // 5
    virtual void reserved6() {}                                         // 6
    // Text with that id; empty when there is none.
    virtual wxString getString(const int& id) = 0;  // 7
};

class ResourceRegistry {
public:
    virtual ~ResourceRegistry() = default;  // 1
    // flag 1: resources of an installed component. Null when the host has none for that name.
    virtual ComponentResources* getResources(const std::string& componentName, int flag) = 0;  // 2
};

// One update-center server: where its version list and its registry are.
struct UpdateCenterEntry {
    wxString simpleVersionUrl;
    wxString registryUrl;
};

// Named service "ConfigInfo".
class ConfigInfo : public SafeReferenced {
public:
    ~ConfigInfo() override = default;         // 1
    virtual void reserved2() {}               // 2
    virtual void reserved3() {}               // 3
    virtual void reserved4() {}               // 4
    virtual void reserved5() {}               // 5
    virtual void reserved6() {}               // 6
    virtual void reserved7() {}               // 7
    virtual void reserved8() {}               // 8
    virtual void reserved9() {}               // 9
    virtual void reserved10() {}              // 10
    virtual void reserved11() {}              // 11
    virtual void reserved12() {}              // 12
    virtual void reserved13() {}              // 13
    virtual void reserved14() {}              // 14
    virtual void reserved15() {}              // 15
    virtual void reserved16() {}              // 16
    virtual bool isUpdateCheckEnabled() = 0;  // 17
};

// Named service "NetInfo".
class NetInfo : public SafeReferenced {
public:
    ~NetInfo() override = default;                               // 1
    virtual void reserved2() {}                                  // 2
    virtual void reserved3() {}                                  // 3
    virtual void reserved4() {}                                  // 4
    virtual void reserved5() {}                                  // 5
    virtual void reserved6() {}                                  // 6
    virtual void reserved7() {}                                  // 7
    virtual std::vector<UpdateCenterEntry> updateCenters() = 0;  // 8
};

// Named service "GlobalUI".
class GlobalUI : public SafeReferenced {
public:
    ~GlobalUI() override = default;  // 1
    virtual void reserved2() {}      // 2
    virtual void reserved3() {}      // 3
    virtual void reserved4() {}      // 4
    virtual void reserved5() {}      // 5
    virtual void reserved6() {}      // 6
    virtual int messageBox(int parent, const wxString& text, const wxString& caption, int buttons,
                           int icon, int modal, int flags) = 0;  // 7
    virtual void reserved8() {}                                  // 8
    virtual void reserved9() {}                                  // 9
    virtual bool openWebPage(const wxString& key) = 0;           // 10
};

// Named service "FileService" (found through the ServiceRegistry). Directories are narrow paths.
class FileService : public SafeReferenced {
public:
    ~FileService() override = default;                     // 1
    virtual void reserved2() {}                            // 2
    virtual void reserved3() {}                            // 3
    virtual void reserved4() {}                            // 4
    virtual std::string baseDirectory() = 0;               // 5
    virtual void reserved6() {}                            // 6
    virtual void reserved7() {}                            // 7
    virtual void reserved8() {}                            // 8
    virtual std::string workingDirectory() = 0;            // 9
    virtual void reserved10() {}                           // 10
    virtual std::string componentRegistryDirectory() = 0;  // 11
    virtual std::string storeDirectory() = 0;              // 12
    virtual std::string alternateStoreDirectory() = 0;     // 13
    virtual void reserved14() {}                           // 14
    virtual void reserved15() {}                           // 15
    virtual bool useAlternateStore() = 0;                  // 16
    virtual bool isUpdateCheckBlocked() = 0;               // 17
};

}  // namespace zko
