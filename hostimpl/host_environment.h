#pragma once
// A concrete host: every interface of the host contract over in-memory state. The reference host
// application fills it from its configuration file, the test suite configures it per test case.
// Everything is used from the main thread, except the log, which any thread may write.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host_interfaces.h"

namespace hostimpl {

class ServiceRegistryImpl : public zko::ServiceRegistry {
public:
    bool registerService(zko::SafeReferenced* service, const std::string& name) override;
    bool unregisterService(zko::SafeReferenced* service) override;
    zko::SafeReferenced* findService(const std::string& name, int flag) override;

    void clear() { services_.clear(); }
    // "register <name>" and "unregister <name>" in call order.
    std::vector<std::string> calls;

private:
    std::vector<std::pair<std::string, zko::ref_ptr<zko::SafeReferenced>>> services_;
};

class InfoRegistryImpl : public zko::InfoRegistry {
public:
    zko::SafeReferenced* findService(const std::string& name, int flag) override;
    void add(const std::string& name, zko::SafeReferenced* service);
    void remove(const std::string& name);
    void clear() { services_.clear(); }

private:
    std::map<std::string, zko::ref_ptr<zko::SafeReferenced>> services_;
};

class ComponentRegistryImpl : public zko::ComponentRegistry {
public:
    zko::ComponentList listComponents(const std::string& name, int mode) override;
    zko::Component* getComponent(const std::string& id) override;
    zko::Artifact* getArtifact(const std::string& location) override;

    void add(zko::Component* component);
    void clear();
    // Replaces the installed components by the ".component" files of the directory, in file-name
    // order (read on up to 8 threads for a directory of many files, joined before it returns).
    // Returns the number of files that could not be read; their paths go to `rejected`, in
    // file-name order.
    size_t loadDirectory(const std::string& directory, std::vector<std::string>* rejected);
    const zko::ComponentList& components() const { return components_; }

private:
    // The look-ups by id and by location, made at the first look-up after a change of the list:
    // for each id its components, for each location its artifacts, in list order. A look-up
    // picks among those at the time of the call, so it costs the same for any number of
    // installed components.
    void buildIndex();

    zko::ComponentList components_;
    bool indexed_ = false;
    std::unordered_map<std::string, std::vector<zko::Component*>> byId_;
    std::unordered_map<std::string, std::vector<zko::Artifact*>> byLocation_;
};

// Keeps every posted event (with a reference) and hands each to the listeners.
class EventBusImpl : public zko::EventBus {
public:
    bool post(zko::Event* event) override;
    void leave() override;
    void enter() override;

    using Listener = std::function<void(zko::Event*)>;
    void addListener(Listener listener) { listeners_.push_back(std::move(listener)); }
    bool keepEvents = true;
    std::vector<zko::ref_ptr<zko::Event>> events;
    // "enter" and "leave" in call order.
    std::vector<std::string> calls;
    int depth = 0;

private:
    std::vector<Listener> listeners_;
};

class ComponentResourcesImpl : public zko::ComponentResources {
public:
    wxString getResourcePath(const std::string& fileName) override;
    wxString getString(const int& id) override;

    std::string directory;  // resource files are looked up here
    std::map<int, wxString> texts;
};

class ResourceRegistryImpl : public zko::ResourceRegistry {
public:
    zko::ComponentResources* getResources(const std::string& componentName, int flag) override;
    ComponentResourcesImpl& resourcesOf(const std::string& componentName);
    void clear() { resources_.clear(); }

private:
    std::map<std::string, std::unique_ptr<ComponentResourcesImpl>> resources_;
};

class ConfigInfoImpl : public zko::ConfigInfo {
public:
    bool isUpdateCheckEnabled() override { return updateCheckEnabled; }
    bool updateCheckEnabled = true;
};

class NetInfoImpl : public zko::NetInfo {
public:
    std::vector<zko::UpdateCenterEntry> updateCenters() override { return centers; }
    std::vector<zko::UpdateCenterEntry> centers;
};

class GlobalUIImpl : public zko::GlobalUI {
public:
    struct MessageBoxCall {
        int parent;
        wxString text;
        wxString caption;
        int buttons, icon, modal, flags;
    };
    int messageBox(int parent, const wxString& text, const wxString& caption, int buttons, int icon,
                   int modal, int flags) override;
    bool openWebPage(const wxString& key) override;

    std::vector<MessageBoxCall> messageBoxCalls;
    std::vector<wxString> openedPages;      // the keys, in call order
    std::map<wxString, wxString> webPages;  // key -> URL
    // Called for each message box and web page; the reference host shows or opens them.
    std::function<int(const MessageBoxCall&)> onMessageBox;
    std::function<bool(const wxString& url)> onOpenUrl;
};

class FileServiceImpl : public zko::FileService {
public:
    std::string baseDirectory() override { return base; }
    std::string workingDirectory() override { return working; }
    std::string componentRegistryDirectory() override { return componentRegistry; }
    std::string storeDirectory() override { return store; }
    std::string alternateStoreDirectory() override { return alternateStore; }
    bool useAlternateStore() override { return alternate; }
    bool isUpdateCheckBlocked() override { return updateCheckBlocked; }

    std::string base, working, componentRegistry, store, alternateStore;
    bool alternate = false;
    bool updateCheckBlocked = false;
};

// All of a host's interfaces and named services. invoke() answers from the current environment.
class HostEnvironment {
public:
    HostEnvironment();
    ~HostEnvironment();
    HostEnvironment(const HostEnvironment&) = delete;
    HostEnvironment& operator=(const HostEnvironment&) = delete;

    // The environment invoke() answers from; null: invoke() answers null for every id.
    static HostEnvironment* current();
    static void setCurrent(HostEnvironment* environment);
    void* invoke(int id);

    // Which interfaces invoke() hands out (all by default).
    bool hasServiceRegistry = true;
    bool hasInfoRegistry = true;
    bool hasComponentRegistry = true;
    bool hasEventBus = true;
    bool hasResourceRegistry = true;

    // Registers or withdraws the named services: "FileService" in the service registry,
    // "ConfigInfo", "NetInfo", "GlobalUI" in the info registry. All are registered at construction.
    void setFileServiceRegistered(bool registered);
    void setInfoServiceRegistered(const std::string& name, bool registered);

    ServiceRegistryImpl serviceRegistry;
    InfoRegistryImpl infoRegistry;
    ComponentRegistryImpl componentRegistry;
    EventBusImpl eventBus;
    ResourceRegistryImpl resourceRegistry;

    zko::ref_ptr<ConfigInfoImpl> configInfo;
    zko::ref_ptr<NetInfoImpl> netInfo;
    zko::ref_ptr<GlobalUIImpl> globalUI;
    zko::ref_ptr<FileServiceImpl> fileService;

private:
    static HostEnvironment* current_;
};

}  // namespace hostimpl
