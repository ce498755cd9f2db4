#include "hostimpl/host_environment.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "host/invoke.h"
#include "zko/files.h"
#include "zko/strings.h"

namespace hostimpl {

// ---- ServiceRegistryImpl ----

bool ServiceRegistryImpl::registerService(zko::SafeReferenced* service, const std::string& name) {
    calls.push_back("register " + name);
    if (!service)
        return false;
    // The entry holds a reference for as long as the service is registered. Duplicates are not
    // refused: one name, or one object, may be listed several times.
    services_.emplace_back(name, zko::ref_ptr<zko::SafeReferenced>(service));
    return true;
}

bool ServiceRegistryImpl::unregisterService(zko::SafeReferenced* service) {
    // Takes the first entry of that object only, so an object registered twice needs two calls.
    auto it = std::find_if(services_.begin(), services_.end(),
                           [service](const auto& entry) { return entry.second.get() == service; });
    if (it == services_.end()) {
        calls.push_back("unregister (unknown)");
        return false;
    }
    calls.push_back("unregister " + it->first);
    // Erase first: the release may destroy the service, which may call back into the registry.
    zko::ref_ptr<zko::SafeReferenced> keep = std::move(it->second);
    services_.erase(it);
    keep.reset();
    return true;
}

zko::SafeReferenced* ServiceRegistryImpl::findService(const std::string& name, int /*flag*/) {
    // Searches from the newest entry, so a later registration hides an earlier one of the same
    // name until it is unregistered. The caller gets a plain pointer, with no reference taken for
    // it.
    for (auto it = services_.rbegin(); it != services_.rend(); ++it)
        if (it->first == name)
            return it->second.get();
    return nullptr;
}

// ---- InfoRegistryImpl ----

zko::SafeReferenced* InfoRegistryImpl::findService(const std::string& name, int /*flag*/) {
    auto it = services_.find(name);
    return it == services_.end() ? nullptr : it->second.get();
}

void InfoRegistryImpl::add(const std::string& name, zko::SafeReferenced* service) {
    // Replaces a service already held under that name, where the service registry would keep both.
    services_[name] = service;
}

void InfoRegistryImpl::remove(const std::string& name) {
    services_.erase(name);
}

// ---- ComponentRegistryImpl ----

void ComponentRegistryImpl::add(zko::Component* component) {
    components_.emplace_back(component);
    indexed_ = false;
}

void ComponentRegistryImpl::clear() {
    components_.clear();
    // The maps may now point to destroyed components, so the next lookup has to rebuild them
    // first.
    indexed_ = false;
}

// Ids and locations are copied as map keys here; changing them on a listed component goes
// unnoticed until the next rebuild.
void ComponentRegistryImpl::buildIndex() {
    byId_.clear();
    byLocation_.clear();
    byId_.reserve(components_.size());
    for (const auto& c : components_) {
        if (!c)
            continue;
        // Components of one id stay in list order, which getComponent() relies on to settle equal
        // versions.
        byId_[c->id].push_back(c.get());
        for (const auto& a : c->artifacts)
            if (a)
                byLocation_[a->location].push_back(a.get());
    }
    indexed_ = true;
}

zko::ComponentList ComponentRegistryImpl::listComponents(const std::string& name, int /*mode*/) {
    if (name.empty())
        return components_;
    if (!indexed_)
        buildIndex();
    zko::ComponentList result;
    auto it = byId_.find(name);
    if (it != byId_.end())
        for (zko::Component* c : it->second)
            result.emplace_back(c);
    return result;
}

zko::Component* ComponentRegistryImpl::getComponent(const std::string& id) {
    if (!indexed_)
        buildIndex();
    auto it = byId_.find(id);
    if (it == byId_.end())
        return nullptr;
    // With several installed components of one id (an update leaves the older registry file in
    // place), the highest version counts; of equal versions, the one listed last.
    zko::Component* best = nullptr;
    for (zko::Component* c : it->second) {
        bool lower = false;
        if (best) {
            for (int i = 0; i < 4; ++i) {
                if (c->version.number[i] != best->version.number[i]) {
                    lower = c->version.number[i] < best->version.number[i];
                    break;
                }
            }
        }
        if (!lower)
            best = c;
    }
    return best;
}

zko::Artifact* ComponentRegistryImpl::getArtifact(const std::string& location) {
    if (!indexed_)
        buildIndex();
    auto it = byLocation_.find(location);
    if (it == byLocation_.end())
        return nullptr;
    // Of equal revisions the first listed wins, unlike getComponent(): revisions 3, 5, 5 give the
    // first 5.
    zko::Artifact* best = nullptr;
    for (zko::Artifact* a : it->second)
        if (!best || a->revision > best->revision)
            best = a;
    return best;
}

namespace {

// Threads that read the installed components' files beside the calling one, and the fewest files
// for which one is started: a host of many components reads them at every start.
constexpr unsigned kMaxLoadThreads = 8;
constexpr size_t kFilesPerLoadThread = 256;

}  // namespace

size_t ComponentRegistryImpl::loadDirectory(const std::string& directory,
                                            std::vector<std::string>* rejected) {
    components_.clear();
    indexed_ = false;
    const std::vector<std::string> paths = zko::getAllFilesOfExternsion(directory, "component");
    // Each file is read into its own slot, by whichever thread takes it; the list then holds
    // them in the files' order, as one thread reading them in turn would make it.
    zko::ComponentList read(paths.size());
    std::atomic<size_t> next{0};
    const auto work = [&paths, &read, &next] {
        constexpr size_t kChunk = 32;
        for (size_t first = next.fetch_add(kChunk); first < paths.size();
             first = next.fetch_add(kChunk)) {
            const size_t end = std::min(paths.size(), first + kChunk);
            for (size_t i = first; i < end; ++i)
                read[i] = zko::Component::fromXMLFile(paths[i]);
        }
    };
    const size_t wanted = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                            kMaxLoadThreads, paths.size() / kFilesPerLoadThread});
    std::vector<std::thread> threads;
    for (size_t t = 1; t < wanted; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads, the same list
        }
    }
    work();
    for (std::thread& thread : threads)
        thread.join();

    size_t failures = 0;
    components_.reserve(read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        if (read[i]) {
            components_.push_back(std::move(read[i]));
        } else {
            ++failures;
            if (rejected)
                rejected->push_back(paths[i]);
        }
    }
    return failures;
}

// ---- EventBusImpl ----

bool EventBusImpl::post(zko::Event* event) {
    if (!event)
        return false;
    // Held before the listeners run, so the event outlives a listener that drops its own
    // reference. Listeners are called synchronously, before the event is stored.
    zko::ref_ptr<zko::Event> hold(event);
    for (auto& listener : listeners_)
        listener(event);
    if (keepEvents)
        events.push_back(hold);
    return true;
}

void EventBusImpl::enter() {
    calls.push_back("enter");
    // A matched enter() and leave() bring depth back to its earlier value, so a difference shows
    // an unbalanced pair.
    ++depth;
}

void EventBusImpl::leave() {
    calls.push_back("leave");
    --depth;
}

// ---- resources ----

wxString ComponentResourcesImpl::getResourcePath(const std::string& fileName) {
    if (directory.empty() || fileName.empty())
        return wxString();
    std::string path = zko::composeFullFileName(directory, fileName);
    return zko::fileExists(path) ? zko::toUnicode(path) : wxString();
}

wxString ComponentResourcesImpl::getString(const int& id) {
    auto it = texts.find(id);
    return it == texts.end() ? wxString() : it->second;
}

zko::ComponentResources* ResourceRegistryImpl::getResources(const std::string& componentName,
                                                            int /*flag*/) {
    auto it = resources_.find(componentName);
    return it == resources_.end() ? nullptr : it->second.get();
}

ComponentResourcesImpl& ResourceRegistryImpl::resourcesOf(const std::string& componentName) {
    // The first use of a name creates its resources, and from then on getResources() returns them
    // instead of null.
    auto& slot = resources_[componentName];
    if (!slot)
        slot = std::make_unique<ComponentResourcesImpl>();
    return *slot;
}

// ---- GlobalUIImpl ----

int GlobalUIImpl::messageBox(int parent, const wxString& text, const wxString& caption, int buttons,
                             int icon, int modal, int flags) {
    // Recorded before the handler runs, so the call is logged either way; without a handler the
    // answer is 0.
    MessageBoxCall call{parent, text, caption, buttons, icon, modal, flags};
    messageBoxCalls.push_back(call);
    return onMessageBox ? onMessageBox(call) : 0;
}

bool GlobalUIImpl::openWebPage(const wxString& key) {
    // Unknown keys are recorded too, although they return false.
    openedPages.push_back(key);
    auto it = webPages.find(key);
    if (it == webPages.end())
        return false;
    return onOpenUrl ? onOpenUrl(it->second) : false;
}

// ---- HostEnvironment ----

HostEnvironment* HostEnvironment::current_ = nullptr;

// Registers all four services but does not make the environment current; setCurrent() has to
// follow before invoke() can reach it.
HostEnvironment::HostEnvironment()
    : configInfo(new ConfigInfoImpl),
      netInfo(new NetInfoImpl),
      globalUI(new GlobalUIImpl),
      fileService(new FileServiceImpl) {
    setFileServiceRegistered(true);
    setInfoServiceRegistered("ConfigInfo", true);
    setInfoServiceRegistered("NetInfo", true);
    setInfoServiceRegistered("GlobalUI", true);
}

HostEnvironment::~HostEnvironment() {
    // Destroying an environment that is no longer current leaves the newer one in place.
    if (current_ == this)
        current_ = nullptr;
    eventBus.events.clear();
}

HostEnvironment* HostEnvironment::current() {
    return current_;
}
void HostEnvironment::setCurrent(HostEnvironment* environment) {
    current_ = environment;
}

void HostEnvironment::setFileServiceRegistered(bool registered) {
    // Unregistering first keeps a repeated call from listing the service twice.
    serviceRegistry.unregisterService(fileService.get());
    if (registered)
        serviceRegistry.registerService(fileService.get(), "FileService");
    // Drops the whole call log, including entries recorded before this call.
    serviceRegistry.calls.clear();
}

// When registering, a name other than these three is ignored.
void HostEnvironment::setInfoServiceRegistered(const std::string& name, bool registered) {
    if (!registered) {
        infoRegistry.remove(name);
    } else if (name == "ConfigInfo") {
        infoRegistry.add(name, configInfo.get());
    } else if (name == "NetInfo") {
        infoRegistry.add(name, netInfo.get());
    } else if (name == "GlobalUI") {
        infoRegistry.add(name, globalUI.get());
    }
}

void* HostEnvironment::invoke(int id) {
    switch (id) {
        case zko::kServiceRegistryId:
            // The cast to the interface comes before the conversion to void*, because the caller
            // casts back to that same interface type and needs its exact address.
            return hasServiceRegistry ? static_cast<zko::ServiceRegistry*>(&serviceRegistry)
                                      : nullptr;
        case zko::kInfoRegistryId:
            return hasInfoRegistry ? static_cast<zko::InfoRegistry*>(&infoRegistry) : nullptr;
        case zko::kComponentRegistryId:
            return hasComponentRegistry ? static_cast<zko::ComponentRegistry*>(&componentRegistry)
                                        : nullptr;
        case zko::kEventBusId:
            return hasEventBus ? static_cast<zko::EventBus*>(&eventBus) : nullptr;
        case zko::kResourceRegistryId:
            return hasResourceRegistry ? static_cast<zko::ResourceRegistry*>(&resourceRegistry)
                                       : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace hostimpl

extern "C" ZK_HOST_EXPORT void* invoke(int id) {
    hostimpl::HostEnvironment* env = hostimpl::HostEnvironment::current();
    return env ? env->invoke(id) : nullptr;
}
