#include "apps/zkhost/host_config.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>

#include <memory>

#include "zko/files.h"
#include "zko/strings.h"

namespace zkhost {

namespace {

class Reader {
public:
    Reader(wxFileConfig& cfg, const std::string& file, const std::string& folder)
        : cfg_(cfg), file_(file), folder_(folder) {}

    std::string error;

    bool has(const wxString& key) const { return cfg_.HasEntry(key); }

    std::string text(const wxString& key, const std::string& fallback = "") const {
        wxString v;
        return cfg_.Read(key, &v) ? zko::toAnsi(v) : fallback;
    }

    // A path; relative paths are taken from the configuration file's folder.
    bool path(const wxString& key, std::string* out, bool required, const std::string& fallback,
              bool directory = true) {
        wxString v;
        if (!cfg_.Read(key, &v) || v.empty()) {
            if (required)
                return fail(key, "is missing");
            *out = fallback;
            return true;
        }
        wxFileName name = directory ? wxFileName::DirName(v) : wxFileName(v);
        if (!name.IsAbsolute())
            name.MakeAbsolute(zko::toUnicode(folder_));
        name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
        *out = zko::toAnsi(directory ? name.GetPath() : name.GetFullPath());
        return true;
    }

    bool flag(const wxString& key, bool* out) {
        wxString v;
        if (!cfg_.Read(key, &v))
            return true;
        v = v.Lower().Trim().Trim(false);
        if (v == "1" || v == "true" || v == "yes" || v == "on") {
            *out = true;
        } else if (v == "0" || v == "false" || v == "no" || v == "off") {
            *out = false;
        } else {
            return fail(key, "must be true or false, not \"" + zko::toAnsi(v) + "\"");
        }
        return true;
    }

    bool number(const wxString& key, int* out, long low, long high) {
        wxString v;
        if (!cfg_.Read(key, &v))
            return true;
        long n = 0;
        if (!v.Trim().Trim(false).ToLong(&n) || n < low || n > high)
            return fail(key, "must be a number from " + std::to_string(low) + " to " +
                                 std::to_string(high));
        *out = static_cast<int>(n);
        return true;
    }

    bool fail(const wxString& key, const std::string& why) {
        std::string k = zko::toAnsi(key);
        if (!k.empty() && k[0] == '/')
            k.erase(0, 1);
        error = file_ + ": key " + k + " " + why;
        return false;
    }

private:
    wxFileConfig& cfg_;
    std::string file_;
    std::string folder_;
};

bool isHttpUrl(const wxString& url) {
    return url.StartsWith("http://") && url.length() > 7;
}

}  // namespace

bool loadHostConfig(const std::string& file, HostConfig* config, std::string* error) {
    *config = HostConfig();
    config->file = file;
    if (!zko::fileExists(file)) {
        *error = file + ": configuration file not found";
        return false;
    }
    wxLogNull quiet;
    wxFileInputStream in(zko::toUnicode(file));
    if (!in.IsOk()) {
        *error = file + ": configuration file cannot be read";
        return false;
    }
    wxFileConfig cfg(in);
    wxFileName absolute(zko::toUnicode(file));
    absolute.MakeAbsolute();
    Reader r(cfg, file, zko::toAnsi(absolute.GetPath()));

    HostConfig& c = *config;
    bool ok = r.path("/Installation/Root", &c.root, true, "") &&
              r.path("/Installation/AlternateRoot", &c.alternateRoot, false, c.root) &&
              r.path("/Installation/BaseDirectory", &c.base, false, c.root) &&
              r.path("/Installation/WorkingDirectory", &c.working, true, "") &&
              r.path("/Installation/ComponentRegistry", &c.componentRegistry, true, "") &&
              r.path("/Installation/Store", &c.store, false,
                     zko::composeFullFileName(c.root, "components")) &&
              r.path("/Installation/AlternateStore", &c.alternateStore, false,
                     zko::composeFullFileName(c.alternateRoot, "components")) &&
              r.path("/Installation/PluginDirectory", &c.pluginDirectory, true, "") &&
              r.flag("/Switches/UseAlternateStore", &c.useAlternateStore) &&
              r.flag("/Switches/UpdateCheckBlocked", &c.updateCheckBlocked) &&
              r.flag("/Switches/UpdateCheckEnabled", &c.updateCheckEnabled) &&
              r.number("/Log/Level", &c.logLevel, -1, 100) &&
              r.path("/Log/File", &c.logFile, false, "", false);
    // The download timeout is the update service's own setting now: its resource file.
    if (ok && cfg.HasEntry("/Network/DownloadTimeout"))
        ok = r.fail("/Network/DownloadTimeout",
                    "is no longer read; set DownloadTimeout in the update service's resource file "
                    "network.ini");
    if (!ok) {
        *error = r.error;
        return false;
    }

    // Update centers: [UpdateCenter1], [UpdateCenter2], ... in number order, no gaps.
    for (int i = 1;; ++i) {
        wxString group = wxString::Format("/UpdateCenter%d", i);
        if (!cfg.HasGroup(group))
            break;
        zko::UpdateCenterEntry entry;
        cfg.Read(group + "/SimpleVersionUrl", &entry.simpleVersionUrl);
        cfg.Read(group + "/RegistryUrl", &entry.registryUrl);
        if (!isHttpUrl(entry.simpleVersionUrl)) {
            r.fail(group + "/SimpleVersionUrl", "must be an http:// URL");
            *error = r.error;
            return false;
        }
        if (!isHttpUrl(entry.registryUrl)) {
            r.fail(group + "/RegistryUrl", "must be an http:// URL");
            *error = r.error;
            return false;
        }
        c.centers.push_back(entry);
    }

    // Resources: [Resources/<component>] with Directory and numbered texts.
    if (cfg.HasGroup("/Resources")) {
        cfg.SetPath("/Resources");
        wxString name;
        long index = 0;
        std::vector<wxString> components;
        for (bool more = cfg.GetFirstGroup(name, index); more; more = cfg.GetNextGroup(name, index))
            components.push_back(name);
        cfg.SetPath("/");
        for (const auto& component : components) {
            wxString group = "/Resources/" + component;
            HostConfig::Resources res;
            if (!r.path(group + "/Directory", &res.directory, false, "")) {
                *error = r.error;
                return false;
            }
            cfg.SetPath(group);
            wxString key;
            long entryIndex = 0;
            for (bool more = cfg.GetFirstEntry(key, entryIndex); more;
                 more = cfg.GetNextEntry(key, entryIndex)) {
                long id = 0;
                if (key == "Directory")
                    continue;
                if (!key.ToLong(&id)) {
                    cfg.SetPath("/");
                    r.fail(group + "/" + key, "is not a text number");
                    *error = r.error;
                    return false;
                }
                res.texts[static_cast<int>(id)] = cfg.Read(key, wxString());
            }
            cfg.SetPath("/");
            c.resources[zko::toAnsi(component)] = res;
        }
    }

    if (cfg.HasGroup("/WebPages")) {
        cfg.SetPath("/WebPages");
        wxString key;
        long index = 0;
        for (bool more = cfg.GetFirstEntry(key, index); more; more = cfg.GetNextEntry(key, index))
            c.webPages[key] = cfg.Read(key, wxString());
        cfg.SetPath("/");
    }
    return true;
}

}  // namespace zkhost
