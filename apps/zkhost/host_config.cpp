/*
 * Loads the configuration in two passes over the same file. checkLines first walks the raw text
 * and refuses unknown groups, unknown keys and gaps in the update center numbers; only then does
 * wxFileConfig parse the file, and loadHostConfig takes the values, many of them through Reader.
 * keysOf and takesKey describe the same groups, one for messages and one for the test, so a new
 * key belongs in both as well as in loadHostConfig. After a failure the HostConfig may be partly
 * filled, and only the return value tells.
 */
#include "apps/zkhost/host_config.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#include "tools/centerurl/center_url.h"
#include "zko/files.h"
#include "zko/strings.h"

namespace zkhost {

namespace {

// Typed reads over one wxFileConfig, which must outlive the Reader. path, flag and number return
// false only after fail has set error, so calls can be chained with && and the message is that of
// the first key at fault. flag and number leave *out alone when the key is absent, which keeps the
// defaults of HostConfig.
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
        // A key with an empty value counts as absent. The fallback is stored as it is, without
        // being made absolute.
        if (!cfg_.Read(key, &v) || v.empty()) {
            if (required)
                return fail(key, "is missing");
            *out = fallback;
            return true;
        }
        // DirName takes the last part as a directory too, so a folder "v1.2" is not split into a
        // name and an extension. With the file in /etc/zk, "../tree" becomes /etc/tree.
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
        // Case and outer blanks do not matter, so "Yes " is true. An empty value is refused here,
        // unlike in path.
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
        // ToLong wants the whole text to be a number, so "5x" is refused. The range is tested on
        // the long, before the cast to int could cut it.
        if (!v.Trim().Trim(false).ToLong(&n) || n < low || n > high)
            return fail(key, "must be a number from " + std::to_string(low) + " to " +
                                 std::to_string(high));
        *out = static_cast<int>(n);
        return true;
    }

    // Returns false so that a caller can return its result directly. The leading slash is dropped:
    // "/Log/Level" is reported as "Log/Level".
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

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The carriage return is among the blanks because checkLines reads in binary mode, where lines
// ending in CR LF keep it.
std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// Uses the same conversion as loadHostConfig does for the numbered texts, so both passes agree on
// what a number is.
bool isNumber(const std::string& text) {
    long value = 0;
    return wxString::FromUTF8(text).ToLong(&value);
}

// The number N of a group "UpdateCenterN" (1, 2, ...; no leading zero), or 0.
long centerNumber(const std::string& group) {
    static const std::string kPrefix = "updatecenter";
    const std::string g = lowered(group);
    // At most six digits may follow the prefix, which keeps stol below from overflowing.
    // "UpdateCenter12" gives 12; "UpdateCenter", "UpdateCenter01" and "UpdateCenter1234567" give
    // 0.
    if (g.compare(0, kPrefix.size(), kPrefix) != 0 || g.size() == kPrefix.size() ||
        g.size() > kPrefix.size() + 6 || g[kPrefix.size()] == '0')
        return 0;
    for (size_t i = kPrefix.size(); i < g.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(g[i])))
            return 0;
    }
    return std::stol(g.substr(kPrefix.size()));
}

const char* const kGroups =
    "Installation, Switches, UpdateCenter1, UpdateCenter2, ..., Resources/<component>, Log and "
    "WebPages";

// The keys a group takes, for the message about a key it does not take; null for an unknown
// group. Names are compared without regard to case, as the file configuration reads them.
const char* keysOf(const std::string& group) {
    const std::string g = lowered(group);
    if (g == "installation")
        return "Root, AlternateRoot, BaseDirectory, WorkingDirectory, ComponentRegistry, Store, "
               "AlternateStore, PluginDirectory";
    if (g == "switches")
        return "UseAlternateStore, UpdateCheckBlocked, UpdateCheckEnabled";
    if (centerNumber(group) > 0)
        return "SimpleVersionUrl, RegistryUrl";
    // The prefix has 10 characters. Exactly one non-empty name may follow it: "Resources/a"
    // passes, "Resources/" and "Resources/a/b" do not.
    if (g.compare(0, 10, "resources/") == 0 && g.size() > 10 && g.find('/', 10) == g.npos)
        return "Directory and numbered texts (1=, 2=, ...)";
    if (g == "log")
        return "File, Level";
    if (g == "webpages")
        return "any key";
    if (g == "network")  // only the key that moved, which is refused with its own message
        return "no key";
    return nullptr;
}

// Expects a group that keysOf has accepted: the test for resources here does not look for a second
// slash.
bool takesKey(const std::string& group, const std::string& key) {
    const std::string g = lowered(group);
    const std::string k = lowered(key);
    auto oneOf = [&k](std::initializer_list<const char*> keys) {
        for (const char* known : keys) {
            if (k == lowered(known))
                return true;
        }
        return false;
    };
    if (g == "installation")
        return oneOf({"Root", "AlternateRoot", "BaseDirectory", "WorkingDirectory",
                      "ComponentRegistry", "Store", "AlternateStore", "PluginDirectory"});
    if (g == "switches")
        return oneOf({"UseAlternateStore", "UpdateCheckBlocked", "UpdateCheckEnabled"});
    if (centerNumber(group) > 0)
        return oneOf({"SimpleVersionUrl", "RegistryUrl"});
    if (g.compare(0, 10, "resources/") == 0)
        return k == "directory" || isNumber(key);
    if (g == "log")
        return oneOf({"File", "Level"});
    if (g == "webpages")
        return true;
    // Let through so that loadHostConfig can refuse it with a message that says where the setting
    // went.
    if (g == "network")
        return k == "downloadtimeout";
    return false;
}

// Every line of the file is a comment, a [group] the host reads, or a key that its group takes:
// a misspelt name would otherwise be read as a missing key (or not at all). The first line that
// is none of these is named with its number.
bool checkLines(const std::string& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::string group;
    std::map<long, int> centers;  // UpdateCenterN -> the line of its header
    int number = 0;
    // number is captured by reference, so the message names the current line, or the one set just
    // before the call.
    auto fail = [&](const std::string& why) {
        *error = file + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        // Left in place, the mark would hide the '[' of a header on the first line.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);  // a byte order mark
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == ';' || text[0] == '#')
            continue;
        if (text[0] == '[') {
            const size_t close = text.find(']');
            if (close == std::string::npos)
                return fail("the group header " + text + " has no closing ]");
            group = trimmed(text.substr(1, close - 1));
            if (!group.empty() && group[0] == '/')
                group.erase(0, 1);
            if (!keysOf(group))
                return fail("unknown group [" + group + "]; the groups are " + kGroups);
            // emplace keeps the first header's line when a group appears twice.
            if (const long center = centerNumber(group))
                centers.emplace(center, number);
            continue;
        }
        // The first '=' splits the line, so a value, such as a URL with a query, may contain more
        // of them.
        const size_t eq = text.find('=');
        if (eq == std::string::npos)
            return fail("\"" + text + "\" is neither a [group] nor a key=value line");
        const std::string key = trimmed(text.substr(0, eq));
        if (group.empty())
            return fail("the key " + key + " is outside any group");
        if (!takesKey(group, key))
            return fail("unknown key " + key + " in [" + group + "], which takes " + keysOf(group));
    }
    // The centers are read from UpdateCenter1 up to the first number missing.
    long expected = 1;
    // The map is sorted by number, so the order of the groups in the file does not matter. With
    // centers 1, 2 and 4, expected is 3 when 4 comes up, and the error names the header line of 4.
    for (const auto& [center, headerLine] : centers) {
        if (center != expected) {
            number = headerLine;
            return fail("the group [UpdateCenter" + std::to_string(center) +
                        "] is not read: there is no [UpdateCenter" + std::to_string(expected) +
                        "] (the update centers are numbered 1, 2, ... without gaps)");
        }
        ++expected;
    }
    return true;
}

}  // namespace

bool loadHostConfig(const std::string& file, HostConfig* config, std::string* error) {
    *config = HostConfig();
    config->file = file;
    if (!zko::fileExists(file)) {
        *error = file + ": configuration file not found";
        return false;
    }
    // Silences the toolkit's own log messages until this function returns; failures are reported
    // through error instead.
    wxLogNull quiet;
    // checkLines opens the file by itself, so this stream is still at its start when wxFileConfig
    // parses it.
    wxFileInputStream in(zko::toUnicode(file));
    if (!in.IsOk()) {
        *error = file + ": configuration file cannot be read";
        return false;
    }
    if (!checkLines(file, error))
        return false;
    wxFileConfig cfg(in);
    wxFileName absolute(zko::toUnicode(file));
    // Without this a bare name such as "host.ini" would have an empty folder, and relative paths
    // in the file would have no base. Started in /srv, it gives /srv.
    absolute.MakeAbsolute();
    Reader r(cfg, file, zko::toAnsi(absolute.GetPath()));

    HostConfig& c = *config;
    // The order counts, because defaults are built from values read earlier: Root comes before
    // AlternateRoot, BaseDirectory and Store, and AlternateRoot before AlternateStore. With only
    // Root=/zk given of these, both stores become /zk/components. The chain stops at the first
    // failure, so r.error is about that key.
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
        // The first absent number ends the list; checkLines has already refused files with a gap.
        if (!cfg.HasGroup(group))
            break;
        zko::UpdateCenterEntry entry;
        // Presence is tested apart from content, so that an absent key is reported as missing; an
        // empty value goes on to urlProblem.
        for (const char* key : {"/SimpleVersionUrl", "/RegistryUrl"}) {
            if (!cfg.HasEntry(group + key)) {
                r.fail(group + key, "is missing");
                *error = r.error;
                return false;
            }
        }
        cfg.Read(group + "/SimpleVersionUrl", &entry.simpleVersionUrl);
        cfg.Read(group + "/RegistryUrl", &entry.registryUrl);
        // A null result means that the URL is accepted; otherwise the text becomes the reason in
        // the error message.
        if (const char* problem = zkcenterurl::urlProblem(zko::toAnsi(entry.simpleVersionUrl))) {
            r.fail(group + "/SimpleVersionUrl", problem);
            *error = r.error;
            return false;
        }
        if (const char* problem = zkcenterurl::urlProblem(zko::toAnsi(entry.registryUrl))) {
            r.fail(group + "/RegistryUrl", problem);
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
        // The names are collected first: enumeration works on the current path, and the loop below
        // changes that path for each component.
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
                    // The path returns to the root on this exit as on the normal one.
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
        // Entries are listed from the current path, hence the move into the group and back to the
        // root afterwards. The key names are not fixed, so each entry is taken over.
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
