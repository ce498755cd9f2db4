#include "platform/loadable_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "zko/strings.h"

namespace zkplatform {

LoadableLibrary::~LoadableLibrary() {
    unload();
}

#ifdef _WIN32

bool LoadableLibrary::load(const std::string& path) {
    unload();
    HMODULE module = ::LoadLibraryW(zko::toUnicode(path).wc_str());
    if (!module) {
        error_ = path + ": LoadLibrary failed with error " + std::to_string(::GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<void*>(module);
    error_.clear();
    return true;
}

void* LoadableLibrary::symbol(const char* name) {
    if (!handle_)
        return nullptr;
    FARPROC address = ::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
    if (!address)
        error_ = std::string(name) + ": GetProcAddress failed with error " +
                 std::to_string(::GetLastError());
    return reinterpret_cast<void*>(address);
}

void LoadableLibrary::unload() {
    if (handle_)
        ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

std::string directoryOfCode(const void* address) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module))
        return std::string();
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return std::string();
    const std::string full = zko::toAnsi(wxString(path, length));
    const size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

#else

bool LoadableLibrary::load(const std::string& path) {
    unload();
    dlerror();
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error_ = why ? why : path + ": cannot be loaded";
        return false;
    }
    error_.clear();
    return true;
}

void* LoadableLibrary::symbol(const char* name) {
    if (!handle_)
        return nullptr;
    dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address) {
        const char* why = dlerror();
        error_ = why ? why : std::string(name) + ": no such symbol";
    }
    return address;
}

void LoadableLibrary::unload() {
    if (handle_)
        ::dlclose(handle_);
    handle_ = nullptr;
}

std::string directoryOfCode(const void* address) {
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname || !*info.dli_fname)
        return std::string();
    const std::string full = info.dli_fname;
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : full.substr(0, slash);
}

#endif

}  // namespace zkplatform
