#include "apps/zkhost/status.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/posix_windows.h"
#else
#include <netdb.h>
#include <sys/socket.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/zkhost/exit_codes.h"
#include "apps/zkhost/printable.h"
#include "host/update_service_api.h"
#include "platform/run_lock.h"
#include "report/held_back.h"
#include "trust/key_list.h"
#include "trust/minisign.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace zkhost {

namespace {

// Whether a proxy takes the downloads' requests, so that it, not this host, resolves the
// centers' names: the environment's proxy variables or the service's "network.ini" (Proxy=).
bool proxyConfigured(hostimpl::HostEnvironment& env) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return !networkSettings(env).http.proxy.empty();
}

// The host name of a center URL that the configuration accepted ("http://host:port/path",
// "https://[::1]/path").
std::string urlHost(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos)
        return std::string();
    std::string rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest[0] == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

// The installed component "utility": the highest version of that id among the files named
// "utility*.component" (as the update writes them: "utility.1.0.0.0.component"), so that a status
// reads a few files and not the thousands of a large installation; only when none of those is
// "utility" are all of them read.
zko::ref_ptr<zko::Component> installedUtility(const HostConfig& config) {
    const std::vector<std::string> files =
        zko::getAllFilesOfExternsion(config.componentRegistry, "component");
    zko::ref_ptr<zko::Component> best;
    const auto consider = [&best](const std::string& path) {
        zko::ref_ptr<zko::Component> component = zko::Component::fromXMLFile(path);
        if (component && component->id == "utility" &&
            (!best || lower(best->version, component->version)))
            best = component;
    };
    for (const std::string& path : files) {
        const size_t slash = path.find_last_of("/\\");
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, 7, "utility") == 0)
            consider(path);
    }
    if (!best) {
        for (const std::string& path : files)
            consider(path);
    }
    return best;
}

// What keeps this installation from checking or updating, as far as it shows without a check:
// each problem in the words of the check's refusal where there is one.
std::vector<std::string> setupProblems(const HostConfig& config, hostimpl::HostEnvironment& env) {
    std::vector<std::string> problems;
    // The working directory: the check writes its archives there (or creates it).
    std::string directory = config.working;
    struct stat st;
    while (::stat(directory.c_str(), &st) != 0 && errno == ENOENT && directory.size() > 1) {
        const size_t slash = directory.find_last_of('/', directory.size() - 2);
        directory = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : directory.substr(0, slash);
    }
    const std::string working = "the working directory " + config.working;
    const std::string where =
        directory == config.working ? working : working + " cannot be made in " + directory;
    if (::stat(directory.c_str(), &st) != 0)
        problems.push_back(where + ": " + std::strerror(errno));
    else if (!S_ISDIR(st.st_mode))
        problems.push_back(where + ": it is not a directory");
    else if (::access(directory.c_str(), W_OK | X_OK) != 0)
        problems.push_back(where + ": " + std::strerror(errno));
    // The extraction tool, as the check finds it: the file "unrar" of the component "utility".
    zko::ref_ptr<zko::Component> utility = installedUtility(config);
    if (!utility) {
        problems.push_back("the component \"utility\" is not installed");
    } else {
        const std::string tool = utility->resolve("unrar");
        if (::stat(tool.c_str(), &st) != 0)
            problems.push_back("the extraction tool " + tool +
                               " of the component \"utility\" does not exist");
        else if (!S_ISREG(st.st_mode))
            problems.push_back("the extraction tool " + tool +
                               " of the component \"utility\" is not a file");
        else if (::access(tool.c_str(), X_OK) != 0)
            problems.push_back(
                "the extraction tool " + tool +
                " of the component \"utility\" cannot be run: " + std::strerror(errno));
    }
    // The update centers: a name that does not resolve here reaches no server (unless a proxy
    // resolves it).
    if (config.centers.empty())
        problems.push_back("the host lists no update center");
    const bool proxy = proxyConfigured(env);
    std::set<std::string> looked;  // each name is looked up once
    for (size_t i = 0; i < config.centers.size() && !proxy; ++i) {
        for (const wxString& address :
             {config.centers[i].simpleVersionUrl, config.centers[i].registryUrl}) {
            const std::string url = zko::toAnsi(address);
            const std::string host = urlHost(url);
            if (!looked.insert(host).second)
                continue;
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
            if (found)
                ::freeaddrinfo(found);
            if (error != 0)
                problems.push_back("update center " + std::to_string(i + 1) + ": " + url +
                                   ": name " + host + " not resolved (" + ::gai_strerror(error) +
                                   ")");
        }
    }
    // The trusted keys, as the check reads them.
    zko::ComponentResources* resources = env.resourceRegistry.getResources("updateservice", 1);
    const std::string keys =
        resources ? zko::toAnsi(resources->getResourcePath("trusted.pub")) : std::string();
    if (!keys.empty() && ::lstat(keys.c_str(), &st) == 0) {
        std::ifstream in(keys, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        zktrust::TrustedKeys parsed;
        std::string why;
        if (!in.good() && !in.eof())
            problems.push_back("the trusted keys " + keys + " cannot be read");
        else if (zktrust::holdsSecretKey(text))
            problems.push_back("the trusted keys " + keys + " " + zktrust::secretKeyWarning());
        else if (!zktrust::parseTrustedKeys(text, parsed, &why))
            problems.push_back("the trusted keys " + keys + " " + why);
    }
    return problems;
}

// The numbered directories of the stores and the bytes of the regular files below them (links
// are not followed).
void measureStores(const HostConfig& config, StatusFacts* facts) {
    namespace fs = std::filesystem;
    const std::set<std::string> stores{config.store, config.alternateStore};
    for (const std::string& store : stores) {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(store, error)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
                !entry.is_directory(error) || entry.is_symlink(error))
                continue;
            ++facts->storeDirectories;
            for (auto it = fs::recursive_directory_iterator(entry.path(), error);
                 it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (it->is_regular_file(error) && !it->is_symlink(error))
                    facts->storeBytes += it->file_size(error);
            }
        }
    }
}

}  // namespace

zknetwork::NetworkSettings networkSettings(hostimpl::HostEnvironment& env) {
    zko::ComponentResources* resources = env.resourceRegistry.getResources("updateservice", 1);
    return zknetwork::readNetworkSettings(
        resources ? zko::toAnsi(resources->getResourcePath("network.ini")) : std::string());
}

int runStatus(zko::UpdateServiceApi* service, const HostConfig& config,
              hostimpl::HostEnvironment& env, StatusFacts* facts) {
    std::printf("%s\n", service->getName().c_str());
    std::printf("check completed: %s\n", service->isCheckCompleted() ? "yes" : "no");
    // This process runs none: another one may, and its lock says so.
    const std::string lockFile = zko::composeFullFileName(config.working, zkplatform::kRunLockName);
    const zkplatform::RunLock::Holder holder = zkplatform::RunLock::holderOf(lockFile);
    int result = kExitOk;
    if (service->isUpdating()) {
        std::printf("updating: yes\n");
    } else if (holder.held) {
        std::printf(
            "updating: another run is under way on this installation: process %ld holds "
            "%s\n",
            holder.pid, lockFile.c_str());
        result = kExitBusy;
    } else {
        std::printf("updating: no\n");
    }
    StatusFacts measured;
    measureStores(config, &measured);
    std::printf("store: %s in %d directories\n", humanBytes(measured.storeBytes).c_str(),
                measured.storeDirectories);
    // What a rollback holds back, while the installed version is below it.
    const std::map<std::string, std::string> heldBack = zkreport::readHeldBack(config.working);
    hostimpl::ComponentRegistryImpl installed;
    if (!heldBack.empty())
        installed.loadDirectory(config.componentRegistry, nullptr);
    for (const auto& held : heldBack) {
        const zko::Component* component = installed.getComponent(held.first);
        zko::Version version;
        if (!component || !version.fromString(held.second) || !lower(component->version, version))
            continue;
        std::printf("rolled back: %s %s, %s held back\n", printable(held.first).c_str(),
                    component->version.toString().c_str(), held.second.c_str());
        measured.rolledBack.push_back({held.first, component->version.toString(), held.second});
    }
    std::vector<std::string> problems = setupProblems(config, env);
    if (!holder.error.empty())
        problems.push_back(holder.error);
    if (!problems.empty()) {
        std::printf("This installation cannot be checked or updated:\n");
        for (const std::string& problem : problems) {
            zko::logLine(5, "Setup problem: ", problem);
            std::printf("  %s\n", printable(problem).c_str());
        }
        result = kExitSetup;
    }
    std::fflush(stdout);
    if (facts) {
        facts->name = service->getName();
        facts->checkCompleted = service->isCheckCompleted();
        facts->updating = service->isUpdating();
        facts->lockHolder = !facts->updating && holder.held ? holder.pid : 0;
        facts->problems = problems;
        facts->storeDirectories = measured.storeDirectories;
        facts->storeBytes = measured.storeBytes;
        facts->rolledBack = measured.rolledBack;
    }
    return result;
}

}  // namespace zkhost
