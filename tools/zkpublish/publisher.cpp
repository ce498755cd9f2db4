/*
 * Turns a source tree into an update center of RAR archives and puts it in place of the previous
 * one. load() comes first: it reads the artifact list, the components and the notes into maps of
 * the Publisher and gathers the problems it meets. publish() then builds a complete center in a
 * temporary directory beside the output and renames it into place. Within writeCenter() the order
 * is fixed by the data: artifact archives give sizes and digests to the patches and the registry,
 * and the registry's digest goes into the signed statement. Failures end up in problems_.
 */
#include "publisher.h"

#include "delta.h"
#include "revision_check.h"

#ifdef _WIN32
#include "platform/posix_at_windows.h"
// Directory descriptors from ::openat, such as the publication lock and the root of the new
// center, are closed through this one name, so the call sites are the same on both platforms.
#define closeDirectory closeAny
#else
#define closeDirectory ::close
#endif

#include <dirent.h>
#include <fcntl.h>
#ifndef _WIN32
#include <sched.h>
#endif
#include <stdio.h>
#ifndef _WIN32
#include <sys/file.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <wx/xml/xml.h>

#include "metadata/release_notes.h"
#include "platform/file_io.h"
#include "rar_writer.h"
#include "trust/sha256.h"
#include "trust/statement.h"
#include "xml_writer.h"
#include "zko/files.h"
#include "zko/strings.h"
#include "zko/xml.h"

namespace zkpublish {
namespace {

// Both names lie at the top of the center. load() claims them before any artifact, so no
// artifact's url can lead to them, and checkOutput() takes an existing directory for an update
// center when it contains this one.
const char kSimpleVersionArchive[] = "simpleversion.rar";
const char kRegistryArchive[] = "registry.rar";
// Also serves as a marker: archivePathForUrl() compares the problem with this text to tell a wrong
// place from the other refusals, and only then adds the center's URL to the message.
const char kOutside[] = "leads outside the update center";

// The last separator of a path: "/", and on Windows "\\" as well.
size_t lastSeparator(const std::string& path) {
#ifdef _WIN32
    return path.find_last_of("/\\");
#else
    return path.rfind('/');
#endif
}

// Gives an empty name for a path that ends in a separator, so a directory's path has to be
// stripped with withoutTrailingSlashes() first.
std::string baseName(const std::string& path) {
    const size_t slash = lastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Has fixed points that end the upward walk in checkOutput(): "/" gives "/" and "." gives ".".
// Otherwise "/srv" gives "/", "srv" gives "." and "a/b" gives "a".
std::string parentOf(const std::string& path) {
    const size_t slash = lastSeparator(path);
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string withoutTrailingSlashes(std::string path) {
    // The size test keeps a lone "/" as it is; without it the root directory would become an empty
    // path.
    while (path.size() > 1 && lastSeparator(path) == path.size() - 1)
        path.pop_back();
    return path;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as one. Any failure of stat, a missing
    // path included, reads as "no".
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting makes the result the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// The entries of `path` with whether each is a regular file (a link counts as its target), sorted
// byte-wise by name: the types come from the listing itself, a link or a file system that does not
// tell them is asked with stat.
std::vector<std::pair<std::string, bool>> typedEntries(const std::string& path) {
    std::vector<std::pair<std::string, bool>> entries;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..")
                continue;
#ifdef _WIN32
            const bool regular = isRegularFile(path + "/" + n);  // the listing tells no type
#else
            bool regular = e->d_type == DT_REG;
            if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
                regular = isRegularFile(path + "/" + n);
#endif
            entries.emplace_back(n, regular);
        }
        ::closedir(d);
    }
    // Names within a directory are unique, so the pairs sort by name alone. The order decides
    // which artifact list counts as the first and the order in which components, notes and their
    // problems are handled.
    std::sort(entries.begin(), entries.end());
    return entries;
}

void removeTree(const std::string& path) {
    struct stat st {};
    // lstat and not stat: a link inside the tree is unlinked itself, and what it points to is left
    // alone. A path that is already gone is no error, and failures to remove something are not
    // reported.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& n : directoryEntries(path))
            removeTree(path + "/" + n);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// One resolution of `url` for a center served at `centerUrl`.
bool resolveUnder(const std::string& url, const std::string& location, const std::string& centerUrl,
                  std::string& relative, std::string& problem) {
    // The server and directory parts are derived from the full URL of the registry archive, so a
    // center URL given with or without trailing slashes leads to the same result.
    const wxString registryUrl =
        zko::toUnicode(withoutTrailingSlashes(centerUrl) + "/" + kRegistryArchive);
    const wxString server = zko::getServerAddressWithHttp(registryUrl);
    const wxString directory = zko::getServerDirectoryWithHttp(registryUrl);
    // The same replacements, in the same order, as the update service applies.
    wxString resolved = zko::toUnicode(url);
    zko::replaceSubString(resolved, wxT("!server"), server);
    zko::replaceSubString(resolved, wxT("!dir"), directory);
    zko::replaceSubString(resolved, wxT("!location"), zko::toUnicode(location));
    // With the location "bin/app.so", "!default" becomes the directory followed by
    // "/bin/app.so.rar", so the relative path returned is "bin/app.so.rar".
    zko::replaceSubString(resolved, wxT("!default"),
                          directory + wxT("/") + zko::toUnicode(location) + wxT(".rar"));
    const std::string text = zko::toAnsi(resolved);
    // The slash belongs to the prefix: without it a center under "/center" would also accept a URL
    // under "/center2".
    const std::string prefix = zko::toAnsi(directory) + "/";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        problem = kOutside;
        return false;
    }
    relative = text.substr(prefix.size());
    // In a URL these characters do not stand for themselves: "?" starts a query, "#" a fragment
    // and "%" an escape. A file published under such a name would not be the one the URL asks for.
    if (relative.find_first_of("?#%") != std::string::npos) {
        problem = "leads to a URL with a query, a fragment or an escape";
        return false;
    }
    // The relative path becomes the name of the archive file inside the new center, so it has to
    // pass the writer's own rule for names. checkName gives null for a name it accepts, else the
    // end of a sentence that says why not.
    if (const char* p = zkrar::RarWriter::checkName(relative)) {
        problem = "leads to the path \"" + relative + "\", which " + p;
        return false;
    }
    return true;
}

}  // namespace

// Maps an artifact's url to the path of its archive inside the center. An empty result means
// failure, and `problem` then has a phrase that addArtifact() puts after "the url ... of artifact
// ...". Without a center URL only urls that do not depend on the server can be mapped.
std::string archivePathForUrl(const std::string& url, const std::string& location,
                              const std::string& centerUrl, std::string& problem) {
    std::string relative;
    if (centerUrl.empty()) {
        // Only urls made of "!dir", "!default" and "!location" lead to the same place wherever
        // the center is served.
        if (url.find("!server") != std::string::npos || url.find("://") != std::string::npos) {
            problem = "leads to a place that depends on the update center's URL (give --url)";
            return std::string();
        }
        // A placeholder center stands in for the unknown one. It is cut off again as the prefix of
        // the resolved URL, so it does not show in the result.
        return resolveUnder(url, location, "http://center.invalid/center", relative, problem)
                   ? relative
                   : std::string();
    }
    if (!resolveUnder(url, location, centerUrl, relative, problem)) {
        if (problem == kOutside)
            problem += " at " + withoutTrailingSlashes(centerUrl);
        return std::string();
    }
    return relative;
}

// The stripped output path matters beyond looks: publish() names its temporary directory from
// parentOf() and baseName() of it, and "/srv/center/" would give the parent "/srv/center" and an
// empty name, placing the new center inside the old one.
Publisher::Publisher(PublishOptions options) : options_(std::move(options)) {
    options_.source = withoutTrailingSlashes(options_.source);
    options_.output = withoutTrailingSlashes(options_.output);
}

void Publisher::problem(const std::string& file, const std::string& reason) {
    problems_.push_back(file + ": " + reason);
}

// The file named with --file wins over the one at the artifact's location below "files". The flag
// decides, not whether the path is empty, so an empty path given on purpose is not silently
// replaced.
std::string Publisher::fileOf(const std::string& location, const Published& published) const {
    return published.fileGiven ? published.file : options_.source + "/files/" + location;
}

// Reads the whole source tree and checks it before anything is written. Apart from a missing
// source or registry directory it goes on after a problem, so that one run reports as much as
// possible. The steps depend on each other: components resolve their references in the artifact
// list, notes need the component IDs, and --file needs the artifacts from both.
bool Publisher::load() {
    const std::string registry = options_.source + "/registry";
    if (!isDirectory(options_.source)) {
        problem(options_.source, "not a directory");
        return false;
    }
    if (!isDirectory(registry)) {
        problem(registry, "missing: the source tree needs a registry directory");
        return false;
    }
    // One listing for what zko::getAllFilesOfExternsion would find of each kind.
    std::vector<std::string> lists, componentFiles;
    // Whatever is neither a regular .artifactlist nor a regular .component file lands here,
    // subdirectories and files without an extension included, and is reported instead of being
    // left out in silence.
    std::vector<std::string> strays;
    for (const auto& [name, regular] : typedEntries(registry)) {
        const std::string path = registry + "/" + name;
        const size_t dot = name.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
        if (regular && ext == "artifactlist")
            lists.push_back(path);
        else if (regular && ext == "component")
            componentFiles.push_back(path);
        else
            strays.push_back(path);
    }
    if (lists.empty())
        problem(registry, "no .artifactlist file");
    // Starts at 1 because the first list in name order is the one that is loaded; the others are
    // only reported.
    for (size_t i = 1; i < lists.size(); ++i)
        problem(lists[i], "a second artifact list (only one is allowed)");
    for (const std::string& path : strays)
        problem(path, "not a .component or .artifactlist file");
    // Has to run before the loop over the components: loadComponent() looks up ArtifactRef and
    // DirectoryRef in the maps filled here, and would otherwise report each reference as missing.
    if (!lists.empty())
        loadArtifactList(lists[0]);
    for (const std::string& path : componentFiles)
        loadComponent(path);
    // Only said when nothing else is wrong: if every component file failed to load, their own
    // problems already explain why there is none.
    if (components_.empty() && problems_.empty())
        problem(registry, "no .component file");
    if (isDirectory(options_.source + "/notes"))
        loadNotes(options_.source + "/notes");

    // Applied after the list and all the components are loaded, since an artifact may be described
    // in either, and before the files are checked, so that the check sees the replacement.
    for (const auto& [location, path] : options_.files) {
        auto published = artifacts_.find(location);
        if (published == artifacts_.end()) {
            problem("--file " + location + "=" + path, "no artifact has this location");
        } else {
            published->second.file = path;
            published->second.fileGiven = true;
        }
    }
    // Maps each archive path taken so far to its owner, for the message about a clash. It starts
    // with the two archives of the center itself, so an artifact whose url leads to "registry.rar"
    // is refused like a second artifact at the same path.
    std::map<std::string, std::string> archives = {{kSimpleVersionArchive, "the version list"},
                                                   {kRegistryArchive, "the registry"}};
    for (const auto& [location, published] : artifacts_) {
        if (published.archive.empty())
            continue;  // its location or url is already reported
        const std::string file = fileOf(location, published);
        if (!isRegularFile(file))
            problem(file, "missing or not a regular file (the file of artifact \"" + location +
                              "\", described in " + *published.describedIn + ")");
        const auto [it, added] = archives.emplace(published.archive, "artifact " + location);
        if (!added)
            problem(*published.describedIn, "the url of artifact \"" + location + "\" leads to " +
                                                published.archive + ", already taken by " +
                                                it->second);
    }
    checkOutput();
    return problems_.empty();
}

void Publisher::loadNotes(const std::string& directory) {
    for (const auto& [name, regular] : typedEntries(directory)) {
        const std::string path = directory + "/" + name;
        const size_t dot = name.rfind('.');
        // The ID is all that comes before the last dot, so "core.ui.txt" holds the notes of the
        // component "core.ui".
        const std::string id = dot == std::string::npos ? std::string() : name.substr(0, dot);
        if (!regular || dot == std::string::npos || name.substr(dot) != ".txt") {
            problem(path, "not a <component id>.txt file of release notes");
            continue;
        }
        // Beyond catching a misnamed file, this guarantees that each ID in notes_ is a key of
        // components_, which writeCenter() relies on when it looks up the version with at().
        if (!components_.count(id)) {
            problem(path, "release notes of \"" + id + "\", which is no component of the source");
            continue;
        }
        std::string text;
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) {
            problem(path, std::string("cannot open: ") + std::strerror(errno));
            continue;
        }
        char buffer[8192];
        size_t n;
        // Reading stops soon after the limit is passed, so a huge file costs at most the limit
        // plus one buffer. The text may be longer than the limit here, which is how the test below
        // recognizes such a file.
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
               text.size() <= kMaxReleaseNotesBytes)
            text.append(buffer, n);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) {
            problem(path, "read error");
        } else if (text.size() > kMaxReleaseNotesBytes) {
            problem(path, "longer than " + std::to_string(kMaxReleaseNotesBytes) +
                              " bytes, the most the update service reads of release notes");
        } else if (text.find('\0') != std::string::npos ||
                   (!text.empty() && wxString::FromUTF8(text).empty())) {
            problem(path, "not UTF-8 text");
        } else {
            notes_[id] = text;
        }
    }
}

namespace {

// The elements of an artifact list that the publisher looks at, in document order, as they are
// parsed: the list is not built as a document (which took a hundred times the file's size).
class ArtifactListElements : public zko::XmlElementHandler {
public:
    // One element copied out of the parser's callback, with what loadArtifactList() needs to judge
    // it later: its level, its line for messages, and either the directory's ID or the parsed
    // artifact.
    struct Element {
        bool directory = false;  // an element of the root; else one of a directory
        unsigned long line = 0;
        std::string name;
        std::string id;                        // a directory's ID, empty when it has none
        zko::ref_ptr<zko::Artifact> artifact;  // an Artifact with a Location
    };
    std::vector<Element> elements;
    bool otherRoot = false;

    bool startElement(unsigned depth, const char* name, const char* const* attributes) override {
        if (depth == 0) {
            otherRoot = std::strcmp(name, "ArtifactList") != 0;
            return true;  // read on: a malformed file is reported as such
        }
        // Depth 1 is a directory and depth 2 an element inside it. Deeper elements are passed over
        // without a report, and under a wrong root nothing is collected, since that alone is
        // reported.
        if (otherRoot || depth > 2)
            return true;
        Element element;
        element.directory = depth == 1;
        element.line = currentLine();
        element.name = name;
        if (element.directory) {
            for (const char* const* a = attributes; a[0] && a[1]; a += 2) {
                if (std::strcmp(a[0], "ID") == 0) {
                    element.id = a[1];
                    break;
                }
            }
        } else if (element.name == "Artifact") {
            // Stays null when the attributes make no usable artifact; loadArtifactList() reports
            // that with the line number, as the handler itself reports nothing.
            element.artifact = zko::Artifact::fromXMLAttributes(attributes);
        }
        elements.push_back(std::move(element));
        return true;
    }
};

std::string lineOf(unsigned long line) {
    return "line " + std::to_string(line) + ": ";
}

}  // namespace

// Walks the flat element sequence with the current directory as its state: a directory element
// sets `list`, and the artifacts after it are added there until the next directory. Faulty
// elements are reported and skipped one by one, while a file that does not parse or has another
// root adds nothing at all.
void Publisher::loadArtifactList(const std::string& path) {
    artifactListName_ = baseName(path);
    // Kept in a member because each Published points at the path it was described in; a pointer to
    // the parameter could dangle once this call is over.
    artifactListPath_ = path;
    ArtifactListElements read;
    zko::XmlError error;
    if (!zko::readXmlFile(path, read, zko::XmlLimits(), nullptr, &error)) {
        problem(path, error.text());
        return;
    }
    if (read.otherRoot) {
        problem(path, "the root element must be ArtifactList");
        return;
    }
    // The directory whose artifacts follow, null when it is skipped.
    zko::ArtifactList* list = nullptr;
    std::string id;
    for (ArtifactListElements::Element& element : read.elements) {
        if (element.directory) {
            // Reset before the checks, so that the artifacts of a refused directory are skipped
            // and do not fall into the directory before it.
            list = nullptr;
            if (element.name != "AritifactDirectory") {
                problem(path, lineOf(element.line) + "unknown element " + element.name +
                                  " (directories are AritifactDirectory elements)");
                continue;
            }
            if (element.id.empty()) {
                problem(path, lineOf(element.line) + "an AritifactDirectory without an ID");
                continue;
            }
            if (byDirectory_.count(element.id)) {
                problem(path, lineOf(element.line) + "a second AritifactDirectory with the ID \"" +
                                  element.id + "\"");
                continue;
            }
            id = element.id;
            const auto entry = byDirectory_.emplace(id, zko::ArtifactList()).first;
            // directories_ remembers the order of the file for writing the registry. Both this
            // pointer and `list` point into byDirectory_ while more directories are added, so that
            // container must not move its entries on insertion, as node-based maps do not.
            directories_.push_back(&*entry);
            list = &entry->second;
            continue;
        }
        if (!list)
            continue;  // in a directory that is skipped
        if (element.name != "Artifact") {
            problem(path, lineOf(element.line) + "unknown element " + element.name +
                              " in directory \"" + id + "\"");
            continue;
        }
        zko::ref_ptr<zko::Artifact> artifact = std::move(element.artifact);
        if (!artifact) {
            problem(path, lineOf(element.line) + "an Artifact without a Location");
            continue;
        }
        const auto known = byLocation_.find(artifact->location);
        // The same location may appear in several directories as long as the descriptions are
        // equal; then all of them share the first object. A differing one is refused, because one
        // location can have only one archive and one revision.
        if (known != byLocation_.end() && *known->second != *artifact) {
            problem(path, lineOf(element.line) + "artifact \"" + artifact->location +
                              "\" is listed twice, differently");
            continue;
        }
        if (known != byLocation_.end())
            artifact = known->second;  // shared by directories
        byLocation_[artifact->location] = artifact;
        list->push_back(artifact);
        addArtifact(artifact, artifactListPath_);
    }
}

// Keeps two forms of a component. `described` holds the references as written and is what gets
// published; `resolved` has them replaced by artifacts and serves only the checks here. Artifacts
// given in full are registered in artifacts_ just like those from the artifact list.
void Publisher::loadComponent(const std::string& path) {
    // Read once. A file the component reader takes also loads as a document; only a file it
    // refuses is loaded again, to tell XML that is broken from XML that is not a component.
    zko::ref_ptr<zko::Component> described = zko::Component::fromXMLFile(path);
    if (!described) {
        wxXmlDocument doc;
        zko::XmlError error;
        if (!zko::loadXmlDocument(doc, path, zko::XmlLimits(), &error))
            problem(path, error.text());
        else
            problem(path,
                    "not a component description (a Component root with an ID and a Version "
                    "that parses)");
        return;
    }
    // An element the reader dropped would be missing from what is published.
    for (const std::string& element : described->unreadElements)
        problem(path, element);
    // The copy whose references are resolved; the artifacts given in full are shared.
    zko::ref_ptr<zko::Component> resolved = described->newInstance();
    resolved->copyFrom(*described, false);
    // The ID turns into the file name "<id>.component" in the registry, so it is checked before
    // the component is taken up.
    if (const char* p = zko::fileNameProblem(described->id)) {
        problem(path, "the ID \"" + described->id + "\" cannot be a file name: " + p);
        return;
    }
    // emplace leaves an existing entry alone, so with a duplicate ID the first file in name order
    // is kept and the message can name it. The component stores its own copy of the path, which
    // addArtifact() may point to for as long as the entry exists.
    const auto [it, added] = components_.emplace(described->id, Source{path, described});
    if (!added) {
        problem(path, "the ID \"" + described->id + "\" is already used by " + it->second.path);
        return;
    }
    for (const auto& artifact : resolved->artifacts)  // the ones given in full
        if (artifact)
            addArtifact(artifact, it->second.path);
    zko::Component::doArtifacts(*resolved, byDirectory_, byLocation_);
    // doArtifacts has resolved what it could, and the references still in the list are the ones
    // with no match. The same holds for the directories below.
    for (const std::string& location : resolved->artifactRefs)
        problem(path, "ArtifactRef \"" + location + "\": no such artifact in the artifact list");
    for (const std::string& directory : resolved->directoryRefs)
        problem(path, "DirectoryRef \"" + directory + "\": no such directory in the artifact list");
    if (!resolved->entryFile.empty()) {
        const std::string& entry = resolved->entryFile;
        const bool found =
            std::any_of(resolved->artifacts.begin(), resolved->artifacts.end(), [&](const auto& a) {
                const std::string& l = a->location;
                // The entry file may be a full location or its tail after a slash. "app.so"
                // matches "bin/app.so": 10 characters against 6, the tail starts at 4 and the
                // character at 3 is "/". It does not match "myapp.so", where the character before
                // the tail is "y".
                return l == entry ||
                       (l.size() > entry.size() &&
                        l.compare(l.size() - entry.size(), entry.size(), entry) == 0 &&
                        l[l.size() - entry.size() - 1] == '/');
            });
        if (!found)
            problem(path, "EntryFile \"" + entry + "\" is none of the component's artifacts");
    }
}

// Takes one artifact into artifacts_, once per location. A repeat has to equal the first
// description and then changes nothing. `file` is kept by address, so the caller must pass a
// string that lives as long as the entry, not a temporary or a local.
void Publisher::addArtifact(const zko::ref_ptr<zko::Artifact>& artifact, const std::string& file) {
    const auto known = artifacts_.find(artifact->location);
    if (known != artifacts_.end()) {
        if (*known->second.artifact != *artifact)
            problem(file, "artifact \"" + artifact->location +
                              "\" differs from its description in " + *known->second.describedIn);
        return;
    }
    Published published;
    published.artifact = artifact;
    published.describedIn = &file;
    const std::string& location = artifact->location;
    if (const char* p = zko::relativePathProblem(location)) {
        problem(file, "artifact location \"" + location + "\" " + p);
    } else if (const char* q = zkrar::RarWriter::checkName(location)) {
        problem(file, "artifact location \"" + location + "\" " + q);
    } else if (artifact->url.empty()) {
        problem(file, "artifact \"" + location + "\" has no Url");
    } else {
        std::string why;
        // An archive path that stays empty marks an artifact already reported. Such an artifact is
        // still stored, so that a repeat is not reported again and load() can pass over it when it
        // looks for files and clashes.
        published.archive =
            archivePathForUrl(zko::toAnsi(artifact->url), location, options_.centerUrl, why);
        if (published.archive.empty())
            problem(file, "the url \"" + zko::toAnsi(artifact->url) + "\" of artifact \"" +
                              location + "\" " + why);
    }
    artifacts_.emplace(location, published);
}

// Guards against replacing a directory that is something else: an output that exists must be a
// directory that is empty or contains the version list archive. Nothing is created here; publish()
// does that.
void Publisher::checkOutput() {
    const std::string& out = options_.output;
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0) {
        // Missing directories above the output are created; the first one that exists must be a
        // directory.
        std::string above = parentOf(out);
        // Climbs until something exists. The second condition ends the walk at "/" or ".", where
        // parentOf() gives the path itself and the loop would otherwise never finish.
        while (::lstat(above.c_str(), &st) != 0 && above != parentOf(above))
            above = parentOf(above);
        if (!isDirectory(above))
            problem(out, "cannot be created: " + above + " is not a directory");
        return;
    }
    // The lstat above does not follow links, so a link at the output path is refused even if it
    // leads to a directory. A rename would act on the link and not on what it points to.
    if (!S_ISDIR(st.st_mode)) {
        problem(out, "exists and is not a directory");
        return;
    }
    const auto names = directoryEntries(out);
    if (!names.empty() &&
        std::find(names.begin(), names.end(), kSimpleVersionArchive) == names.end())
        problem(out, "exists, is not empty and holds no update center; it is not replaced");
}

std::vector<Publisher::ArtifactFile> Publisher::artifactFiles() const {
    std::vector<ArtifactFile> files;
    // Uses fileOf(), so files replaced by --file are given with the path that will really be read.
    for (const auto& [location, published] : artifacts_)
        files.push_back({location, published.artifact->revision, fileOf(location, published)});
    return files;
}

// Settles the serial, builds the center in a temporary directory and renames it into place. Until
// that last step the published center is untouched, and a failure on the way removes the temporary
// directory. Call it only after load() succeeded, since it does not repeat those checks.
bool Publisher::publish(const FileCheck& check) {
    written_.clear();
    inputFailed_ = false;
    const std::string& out = options_.output;
    // One sequence of serials per output, whatever key signed before and whatever center name
    // it gave: installations that have the previous publication refuse a lower serial, and take
    // the same one for the same publication.
    uint64_t previous = 0;
    bool previousSigned = false;
    std::string why;
    const bool previousRead = previousSerial(out, previous, &previousSigned, &why);
    // For refusals caused by the input or the options: inputFailed_ tells them from failures to
    // create, write or rename, which leave it false. It returns false so that a caller can report
    // and leave in one statement.
    auto refuse = [this](const std::string& file, const std::string& reason) {
        problem(file, reason);
        inputFailed_ = true;
        return false;
    };
    if (!options_.signing.key) {
        if (previousSigned && !options_.allowUnsigned)
            return refuse(out,
                          "holds a signed update center: published unsigned, it is refused "
                          "by every installation that trusts its key; sign it (--sign "
                          "KEY), or give --unsigned");
        serial_ = previous;  // handed on to the next signed publication
    } else {
        const uint64_t given = options_.signing.serial;
        // Without the previous serial there is no way to choose the next one, but a serial given
        // by hand settles it, so only the automatic choice is refused.
        if (!previousRead && given == 0)
            return refuse(out + "/" + kSimpleVersionArchive + ".minisig",
                          why + "; its serial is unknown: give --serial");
        if (given != 0 && given <= previous)
            return refuse(out, "--serial " + std::to_string(given) + " is not above the serial " +
                                   std::to_string(previous) +
                                   " of the center published there: installations that have "
                                   "it refuse a lower serial and take the same one for the "
                                   "same publication");
        // One more would wrap around to 0, which is below every serial and which
        // writeSerialRecord() takes for "no serial".
        if (given == 0 && previous == UINT64_MAX)
            return refuse(out, "the center published there has the highest serial there is (" +
                                   std::to_string(previous) +
                                   "): no serial can follow it, and installations that have "
                                   "it refuse every lower one");
        // With 7 published before, no --serial gives 8, and --serial 12 gives 12; 7 and anything
        // lower, except 0 for "not given", was refused above.
        serial_ = given != 0 ? given : previous + 1;
        // Only the artifact list carries sizes and hashes: a signed center lists every artifact.
        bool inline_ = false;
        // byLocation_ has only what the artifact list describes, while artifacts_ also has those
        // given in full in a component. The loop runs to its end so that all the missing ones are
        // reported together.
        for (const auto& [location, published] : artifacts_) {
            if (!byLocation_.count(location)) {
                problem(*published.describedIn,
                        "the artifact " + location +
                            " is not in the artifact list, so a signed center cannot vouch for it");
                inline_ = true;
            }
        }
        if (inline_) {
            inputFailed_ = true;
            return false;
        }
    }
    if (!zko::makeDirectory(parentOf(out))) {
        problem(parentOf(out),
                std::string("cannot create a temporary directory: ") + std::strerror(errno));
        return false;
    }
    // Runs before this publication makes its own temporary directory, whose name would fit the
    // same pattern.
    removeLeftovers(out);
    // Beside the output and not in a system temporary directory, because rename cannot cross file
    // systems. mkdtemp replaces the six X in place, which is why it gets the string's own buffer.
    std::string temp = parentOf(out) + "/." + baseName(out) + ".new-XXXXXX";
    if (!::mkdtemp(temp.data())) {
        problem(parentOf(out),
                std::string("cannot create a temporary directory: ") + std::strerror(errno));
        return false;
    }
    // Held while this publication runs: one that finds the directory unlocked knows that the
    // publication that made it was killed.
    struct Lock {
        // A flock belongs to the open descriptor, so the system drops it when the process dies,
        // however that happens. It also stays with the directory when that is renamed, and is
        // released at the end of publish().
        int fd;
        ~Lock() {
            if (fd >= 0)
                closeDirectory(fd);
        }
    } lock{::openat(AT_FDCWD, temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (lock.fd >= 0)
        ::flock(lock.fd, LOCK_EX | LOCK_NB);
    ::chmod(temp.c_str(), 0755);
    // mkdtemp made the directory accessible to its owner only, hence the chmod above, so that a
    // server under another user can read it. The order here counts: the functions for extra files
    // are called after the center is written, when digests and the names in written_ are known,
    // and the serial record comes last.
    if (!writeCenter(temp, check) || !writeExtraFiles(temp) || !writeSerialRecord(temp)) {
        removeTree(temp);
        return false;
    }
    // A first publication, or one into a path that has since gone: there is nothing to swap with,
    // and a plain rename does it in one step.
    if (!isDirectory(out)) {
        if (::rename(temp.c_str(), out.c_str()) != 0) {
            problem(out, std::string("cannot rename the new update center into place: ") +
                             std::strerror(errno));
            removeTree(temp);
            return false;
        }
        return true;
    }
    // Swap the new center with the old one in one step, so a server never sees a half of
    // either; the old one ends up in the temporary directory.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) == 0) {
        removeTree(temp);
        return true;
    }
    // EINVAL and ENOSYS mean that the file system or the kernel does not know the exchange, and
    // the slower way below is tried. Any other error would most likely hit that way too, so the
    // old center is left where it is.
    if (errno != EINVAL && errno != ENOSYS) {
        problem(out,
                std::string("cannot replace the previous update center: ") + std::strerror(errno));
        removeTree(temp);
        return false;
    }
    // The file system cannot swap: move the old center aside, then the new one in.
    std::string old = parentOf(out) + "/." + baseName(out) + ".old-XXXXXX";
    // mkdtemp is used here to find a free name, and rmdir gives it up again for the rename to
    // take. The ".old-" form is one that removeLeftovers() knows, so a later run clears it away if
    // this one is killed.
    if (!::mkdtemp(old.data()) || ::rmdir(old.c_str()) != 0 ||
        ::rename(out.c_str(), old.c_str()) != 0) {
        problem(out, std::string("cannot move the previous update center away: ") +
                         std::strerror(errno));
        removeTree(temp);
        return false;
    }
    // From the previous rename until this one succeeds there is nothing at the output path. If it
    // fails, the old center is moved back; the problem is recorded before that, because the second
    // rename may change errno.
    if (::rename(temp.c_str(), out.c_str()) != 0) {
        problem(out, std::string("cannot rename the new update center into place: ") +
                         std::strerror(errno));
        ::rename(old.c_str(), out.c_str());
        removeTree(temp);
        return false;
    }
    // The old center is deleted last, once the new one is in place and it is no longer needed for
    // going back.
    removeTree(old);
    return true;
}

void Publisher::removeLeftovers(const std::string& out) {
    // What a killed publication into `out` left next to it: its new center, or the previous
    // center it had moved aside. A directory still locked belongs to a publication that runs.
    const std::string prefix = "." + baseName(out) + ".";
    for (const std::string& name : directoryEntries(parentOf(out))) {
        // The 10 characters after the prefix are "new-" or "old-" and the six that mkdtemp chose.
        // For the output "/srv/center" the name ".center.new-a1B2c3" fits: 8 for ".center." and 10
        // more. Checking length and kind keeps other hidden files with the same start out of
        // reach.
        if (name.size() != prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string kind = name.substr(prefix.size(), 4);
        if (kind != "new-" && kind != "old-")
            continue;
        const std::string path = parentOf(out) + "/" + name;
        // O_DIRECTORY and O_NOFOLLOW make the open fail for a plain file or a link of a fitting
        // name, and such an entry is left alone.
        const int fd =
            ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // LOCK_NB returns at once when another process has the lock, so a running publication is
        // skipped and not waited for. While removing, the lock is held here, which keeps a second
        // cleaner from the same directory.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            removeTree(path);
        closeDirectory(fd);
    }
}

bool Publisher::writeSerialRecord(const std::string& directory) {
    // A serial of 0 means that neither this center nor the one before it had one. An unsigned
    // center that replaces a signed one does write the record, as publish() put the previous
    // serial into serial_.
    if (serial_ == 0)
        return true;
    return writeSmallFile(directory + "/" + kSerialRecordName, std::to_string(serial_) + "\n");
}

bool Publisher::writeSmallFile(const std::string& path, const std::string& content) {
    FILE* file = ::fopen(path.c_str(), "wb");
    const bool ok = file && ::fwrite(content.data(), 1, content.size(), file) == content.size();
    // fclose writes out what is still buffered, so a full disk may only show here and its result
    // has to be tested. `ok` comes last in the condition so that the file is closed after a failed
    // write as well.
    if (!file || ::fclose(file) != 0 || !ok) {
        problem(path, std::string("cannot be written: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Each file's content is made by its function just before it is written, and the first failure
// stops the rest.
bool Publisher::writeExtraFiles(const std::string& directory) {
    for (const auto& [name, make] : extraFiles_) {
        if (!writeSmallFile(directory + "/" + name, make()))
            return false;
    }
    return true;
}

namespace {

// The directory part of a relative path; empty for a name alone.
std::string relativeParent(const std::string& path) {
    // Unlike parentOf() this gives an empty string and not "." for a bare name: it is joined to
    // the center's directory and matches the empty entry with which writeCenter() starts its set
    // of made directories.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Feeds the data of a file being packed to a SHA-256.
class DigestObserver : public zkrar::RarWriter::DataObserver {
public:
    // Hashes the file's own bytes as the writer reads them, so the digest of the content needs no
    // second reading. It is not the digest of the archive, which archiveDigest() gives.
    void data(const void* bytes, size_t size) override { sha.update(bytes, size); }
    zktrust::Sha256 sha;
};

// What a failed writer of the archive `path` is reported as: its own message when it names the
// archive or the source file, else the archive's path with it.
std::string writerProblem(const zkrar::RarWriter& w, const std::string& path) {
    // rfind with position 0 tests whether the message starts with the path, which avoids naming
    // the archive twice.
    return w.error().rfind(path, 0) == 0 || w.sourceFailed() ? w.error() : path + ": " + w.error();
}

// The size and SHA-256 of the archive `path` that `w` has just written: from memory when it was
// written in one piece, else read back. False when it cannot be read back.
bool archiveDigest(const zkrar::RarWriter& w, const std::string& path,
                   zktrust::Sha256Digest& digest, long long& size) {
    if (const std::string* bytes = w.wholeArchive()) {
        zktrust::Sha256 sha;
        sha.update(bytes->data(), bytes->size());
        digest = sha.finish();
        size = static_cast<long long>(bytes->size());
        return true;
    }
    return zktrust::sha256File(path, digest, size);
}

}  // namespace

namespace {

// The processors this process may run on (its affinity mask, which taskset narrows), else the
// ones online.
unsigned usableProcessors() {
#ifndef _WIN32
    cpu_set_t set;
    CPU_ZERO(&set);
    // A machine with more processors than the set can hold makes this call fail, and the count
    // below is used instead.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    // hardware_concurrency may return 0 when it does not know, and at least one thread is needed.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Packs the first `count` entries of `order` on several threads that draw their indexes from one
// counter. Problems are only stored in the slots, not reported, since problems_ is shared; the
// caller goes through the slots in order, so its messages do not depend on how the threads ran.
void Publisher::packArtifacts(int root, const std::string& directory,
                              const std::vector<std::pair<const std::string*, Published*>>& order,
                              size_t count, std::vector<Packed>& packed) {
    // Each artifact is packed by one thread, into its own slot and its own Published; the
    // caller reads them after the threads are joined.
    std::atomic<size_t> next{0};
    // The lowest index that failed, `count` while none has. Indexes are handed out in rising order
    // and this value only falls, so every entry before the final value was packed. The caller,
    // going upward, therefore meets the real failure before any slot that was left out.
    std::atomic<size_t> firstFailed{count};
    auto packOne = [&](size_t i) {
        const std::string& location = *order[i].first;
        Published& published = *order[i].second;
        Packed& result = packed[i];
        const std::string path = directory + "/" + published.archive;
        DigestObserver observer;
        zkrar::RarWriter w;
        // The short circuit stops at the first step that fails. -1 and the observer go to addFile,
        // and the observer's digest is complete only after the whole file was read, so it is
        // finished after close.
        if (!w.create(root, published.archive, path) ||
            !w.addFile(baseName(location), fileOf(location, published), -1, &observer) ||
            !w.close()) {
            result.sourceFailed = w.sourceFailed();
            result.problem = writerProblem(w, path);
            return false;
        }
        result.fileDigest = observer.sha.finish();
        // Size and digest of the archive go straight into the artifact's Published, for the
        // registry. The digest of the file goes into the slot, because the caller stores it only
        // after it accepted the entry.
        if (!archiveDigest(w, path, published.digest, published.size)) {
            result.problem = path + ": cannot be read back";
            return false;
        }
        result.ok = true;
        return true;
    };
    auto work = [&] {
        for (size_t i = next.fetch_add(1); i < count && i < firstFailed.load();
             i = next.fetch_add(1)) {
            if (packOne(i))
                continue;
            size_t failed = firstFailed.load();
            // Lowers the shared value to i if i is smaller. If 5 failed first and then 3, 3
            // replaces 5; a later failure at 7 changes nothing. When another thread got in
            // between, `failed` is reloaded by the exchange and compared again.
            while (i < failed && !firstFailed.compare_exchange_weak(failed, i)) {
            }
        }
    };
    unsigned jobs = options_.jobs != 0 ? options_.jobs : usableProcessors();
    jobs = std::min(jobs, kMaxJobs);
    // No more threads than archives, but never zero. With 8 processors and 3 archives there are at
    // most 3 jobs; with no archives there is 1, which finds nothing to do.
    if (count < jobs)
        jobs = static_cast<unsigned>(std::max<size_t>(count, 1));
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread is a worker too and runs the same loop below. That
    // also means the work is completed even if no thread could be started.
    for (unsigned t = 1; t < jobs; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads, the same output
        }
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
}

// Writes all of the center into the empty `directory`: the artifacts, the patches, the registry,
// the version list and the signature. `check` may be empty; otherwise it sees the digest of each
// artifact's file and can refuse the publication. A failure leaves partial files behind for
// publish() to remove.
bool Publisher::writeCenter(const std::string& directory, const FileCheck& check) {
    // Everything is made relative to the new center's directory, opened once.
    const int root = ::openat(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        problem(directory, std::string("cannot be opened: ") + std::strerror(errno));
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { closeDirectory(fd); }
    } closer{root};
    // Directories of the new center made so far: an archive's directory whose parent is one of
    // them takes one mkdir, not a walk down from the root.
    std::unordered_set<std::string> made{std::string()};
    auto makeDirectoryOf = [&](const std::string& relative) {
        const std::string dir = relativeParent(relative);
        if (made.count(dir))
            return true;
        // For "a/b/x.rar" with "a" already in the set, one mkdirat makes "a/b". If "a" is not in
        // the set, or the mkdirat fails, makeDirectory takes the full path. Only the directory
        // itself is recorded then, not those above it.
        if ((made.count(relativeParent(dir)) && ::mkdirat(root, dir.c_str(), 0777) == 0) ||
            zko::makeDirectory(directory + "/" + dir)) {
            made.insert(dir);
            return true;
        }
        return false;
    };
    // Writes the archive `relative`; `whole` gets its bytes when they were written in one piece.
    auto pack = [&](const std::string& relative, const std::function<bool(zkrar::RarWriter&)>& fill,
                    zkrar::RarWriter& w) {
        const std::string path = directory + "/" + relative;
        if (!makeDirectoryOf(relative)) {
            problem(path, "cannot create its directory");
            return false;
        }
        // `w` belongs to the caller, so that the bytes of the finished archive can still be
        // measured after this returns. The name goes into written_ only after close succeeded.
        if (!w.create(root, relative, path) || !fill(w) || !w.close()) {
            if (w.sourceFailed())
                inputFailed_ = true;
            // Added directly and not through problem(), since writerProblem() already put the path
            // in front.
            problems_.push_back(writerProblem(w, path));
            return false;
        }
        written_.push_back(relative);
        return true;
    };
    // The size and SHA-256 of an archive just written.
    auto measure = [&](const zkrar::RarWriter& w, const std::string& relative,
                       zktrust::Sha256Digest& digest, long long& size) {
        if (archiveDigest(w, directory + "/" + relative, digest, size))
            return true;
        problem(directory + "/" + relative, "cannot be read back");
        return false;
    };

    // The version list.
    std::string simpleVersion;
    {
        // Made in memory before any archive is written, so a failure here costs little; it is
        // packed at the very end. Release and OS type are left out when they are not set.
        XmlWriter xml;
        xml.open("Components");
        for (const auto& [id, source] : components_) {
            const zko::Component& c = *source.component;
            xml.open("Component");
            xml.attribute("ID", id);
            xml.attribute("Version", c.version.toString());
            if (c.releaseType != zko::kReleaseNotSet)
                xml.attribute("ReleaseType",
                              zko::Component::getComponentReleaseTypeName(c.releaseType));
            if (c.osType != zko::kOSNotSet)
                xml.attribute("OSType", zko::Component::getComponentOSTypeName(c.osType));
            xml.close();
        }
        if (!xml.finish(simpleVersion)) {
            problem(directory, "cannot serialize the version list");
            return false;
        }
    }

    // One archive per artifact, holding its file under the last component of its location;
    // its size and SHA-256 go into the artifact list, the SHA-256 of its file to `check`, in
    // location order. The directories are made first, in that order; the archives are packed on
    // the worker threads. Once `check` refused one, the rest are only read, for `check` to see
    // them all.
    std::vector<std::pair<const std::string*, Published*>> order;
    order.reserve(artifacts_.size());
    for (auto& [location, published] : artifacts_)
        order.emplace_back(&location, &published);
    // One slot for every artifact, also for those past `count`; a slot that no thread filled stays
    // marked as not ok, which the loop below relies on.
    std::vector<Packed> packed(order.size());
    size_t count = 0;
    for (; count < order.size(); ++count) {
        const std::string& relative = order[count].second->archive;
        if (!makeDirectoryOf(relative)) {
            // Kept in the slot and not reported at once, so that a failure of an earlier artifact,
            // found while packing, is the one that gets reported.
            packed[count].problem = directory + "/" + relative + ": cannot create its directory";
            break;
        }
    }
    packArtifacts(root, directory, order, count, packed);
    bool refused = false;
    for (size_t i = 0; i < order.size(); ++i) {
        Published& published = *order[i].second;
        const ArtifactFile file{*order[i].first, published.artifact->revision,
                                fileOf(*order[i].first, published)};
        zktrust::Sha256Digest fileDigest = packed[i].fileDigest;
        if (refused) {
            // After a refusal nothing will be published, so a failure to pack no longer matters;
            // only the digest for `check` does. Entries without an archive are read from their
            // file, and only an unreadable file ends the loop.
            if (!packed[i].ok) {
                long long size = 0;
                if (!zktrust::sha256File(file.file, fileDigest, size)) {
                    problem(file.file, "cannot be read");
                    inputFailed_ = true;
                    return false;
                }
            }
            // The result is ignored: the refusal stands, and the call only lets `check` see the
            // remaining files.
            check(file, fileDigest);
            continue;
        }
        if (!packed[i].ok) {
            if (packed[i].sourceFailed)
                inputFailed_ = true;
            problems_.push_back(packed[i].problem);
            return false;
        }
        written_.push_back(published.archive);
        // Stored for writePatches(), which compares it with the previous manifest, and for the
        // FileSHA256 attribute in the registry.
        published.fileDigest = fileDigest;
        if (check && !check(file, fileDigest))
            refused = true;
    }
    if (refused) {
        inputFailed_ = true;
        return false;
    }
    // Between the artifacts and the registry: patches need the finished archives to compare sizes
    // with, and the artifact list has to name the patches.
    if (!options_.previous.empty() && !writePatches(directory))
        return false;

    // The registry: the artifact list and every component as described.
    std::string artifactList;
    {
        // Room for the whole list from the start: a list of many artifacts grown by doubling
        // holds up to three times its size while it grows.
        size_t expected = 64;
        for (const auto* listed : directories_) {
            // Only an estimate for reserving. A directory "core" with one artifact of location
            // "a.so", no directory and url "!default" gives 64 + (64 + 4) + (200 + 2 * 4 + 0 + 8)
            // = 348.
            expected += 64 + listed->first.size();
            for (const auto& artifact : listed->second)
                expected += 200 + 2 * artifact->location.size() + artifact->directory.size() +
                            artifact->url.size();
        }
        XmlWriter xml(expected);
        xml.open("ArtifactList");
        // Follows the order of the source's list, not the order of the map's keys. An artifact in
        // several directories is written in each, with the same size and digests from its one
        // entry in artifacts_.
        for (const auto* listed : directories_) {
            const auto& [id, artifacts] = *listed;
            xml.open("AritifactDirectory");
            xml.attribute("ID", id);
            for (const auto& artifact : artifacts) {
                writeArtifact(xml, *artifact);
                auto published = artifacts_.find(artifact->location);
                if (published != artifacts_.end()) {
                    xml.attribute("Size", published->second.size);
                    xml.attribute("SHA256", zktrust::toHex(published->second.digest));
                    // The patch attributes come as a set or not at all. SHA256 above is of the
                    // archive, PatchBaseSHA256 and FileSHA256 are of the unpacked file before and
                    // after the patch.
                    if (published->second.patched) {
                        const Published::Patch& patch = published->second.patch;
                        xml.attribute("PatchBase", static_cast<long long>(patch.baseRevision));
                        xml.attribute("PatchBaseSHA256", patch.baseSha256);
                        xml.attribute("PatchUrl", patch.path);
                        xml.attribute("PatchSize", patch.size);
                        xml.attribute("PatchSHA256", zktrust::toHex(patch.digest));
                        xml.attribute("FileSHA256", zktrust::toHex(published->second.fileDigest));
                    }
                }
                xml.close();
            }
            xml.close();
        }
        if (!xml.finish(artifactList)) {
            problem(directory, "cannot serialize the artifact list");
            return false;
        }
    }
    // Each component's file is made as it is packed, not all of them first: a center of many
    // components would hold every one of them in memory at once.
    const std::string* unserializable = nullptr;  // the source of the component that failed
    // Release notes: registry/notes/<id>-<version>.txt, signed with the registry.
    std::vector<std::pair<std::string, std::string>> noteFiles;
    // The version in the name comes from the component and not from the notes file, which is named
    // by ID alone.
    for (const auto& [id, text] : notes_)
        noteFiles.emplace_back(
            "registry/" + releaseNotesPath(id, components_.at(id).component->version), text);
    zktrust::Sha256Digest registryDigest{};
    long long registrySize = 0;
    {
        zkrar::RarWriter w;
        const bool written = pack(
            kRegistryArchive,
            [&](zkrar::RarWriter& writer) {
                if (!writer.addDirectory("registry") ||
                    !writer.addData("registry/" + artifactListName_, artifactList))
                    return false;
                // Swapping with an empty string gives the memory back, which clear() would not
                // promise. The list is in the archive by now and is not needed again.
                std::string().swap(artifactList);
                std::string text;
                for (const auto& [id, source] : components_) {
                    XmlWriter xml;
                    writeComponent(xml, *source.component);
                    if (!xml.finish(text)) {
                        // Returning false makes the writer look failed, so the true cause is kept
                        // here and replaces the writer's message after pack() returned.
                        unserializable = &source.path;
                        return false;
                    }
                    if (!writer.addData("registry/" + id + ".component", text))
                        return false;
                }
                if (!noteFiles.empty() && !writer.addDirectory("registry/notes"))
                    return false;
                for (const auto& [name, notes] : noteFiles)
                    if (!writer.addData(name, notes))
                        return false;
                return true;
            },
            w);
        if (unserializable) {
            problems_.pop_back();  // the writer's, which only stopped because of it
            problem(*unserializable, "cannot serialize the component");
            return false;
        }
        // The registry's size and digest are taken now, while `w` may still hold the archive in
        // memory; signCenter() puts them into the statement.
        if (!written || !measure(w, kRegistryArchive, registryDigest, registrySize))
            return false;
    }
    // The version list after the registry it announces; its signature last.
    zkrar::RarWriter w;
    if (!pack(
            kSimpleVersionArchive,
            [&](zkrar::RarWriter& writer) {
                return writer.addData("simpleversion", simpleVersion);
            },
            w))
        return false;
    // An unsigned center is complete at this point. The signature covers the finished version list
    // archive, so nothing may change that file afterwards.
    return !options_.signing.key || signCenter(directory, registrySize, registryDigest);
}

// Offers a patch from the previous publication's file where that pays. Trouble with the old center
// only means that an artifact goes without a patch and is noted on stderr; trouble with the new
// file, or with making or writing the patch, fails the publication.
bool Publisher::writePatches(const std::string& directory) {
    const Manifest previous = readManifest(options_.previous + "/" + kManifestName);
    for (auto& [location, published] : artifacts_) {
        auto before = previous.find(location);
        // Only a higher revision with different content is worth a patch. Going from revision 4 to
        // 5 with a new digest passes; 5 to 5, 5 to 4, or unchanged content does not.
        if (before == previous.end() || before->second.revision >= published.artifact->revision ||
            before->second.sha256 == zktrust::toHex(published.fileDigest))
            continue;
        // The previous file, from the previous publication's archive of the same place.
        std::vector<char> base;
        std::string error;
        // Uses the archive path of the present publication, so an artifact whose url has moved
        // since is not found there and gets no patch.
        const std::string oldArchive = options_.previous + "/" + published.archive;
        if (!readArchiveEntry(oldArchive, &base, &error)) {
            std::fprintf(stderr, "zkpublish: no patch for %s: %s\n", location.c_str(),
                         error.c_str());
            continue;
        }
        zktrust::Sha256 hash;
        hash.update(base.data(), base.size());
        // The patch will be announced as starting from the manifest's digest, so the base has to
        // be exactly that file; a patch made from anything else would not apply to it.
        if (zktrust::toHex(hash.finish()) != before->second.sha256) {
            std::fprintf(stderr,
                         "zkpublish: no patch for %s: %s does not hold the file its manifest "
                         "names\n",
                         location.c_str(), oldArchive.c_str());
            continue;
        }
        std::vector<char> target;
        const std::string file = fileOf(location, published);
        {
            std::ifstream in(file, std::ios::binary);
            target.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // A file that cannot be opened has its fail bit set without the end-of-file bit, which
            // is what this test catches.
            if (!in.eof() && in.fail()) {
                problem(file, "cannot be read");
                inputFailed_ = true;
                return false;
            }
        }
        std::vector<char> patch;
        if (!makePatch(base, target, &patch, &error)) {
            problem(file, "no patch can be made: " + error);
            return false;
        }
        // Only a patch at most half the archive's size is worth a second way to the file.
        if (static_cast<long long>(patch.size()) * 2 > published.size)
            continue;
        // The base revision is part of the name: "bin/app.rar" patched from revision 4 gives
        // "bin/app.rar.from-4.zst". It lies beside its archive, in a directory that exists
        // already.
        const std::string relative =
            published.archive + ".from-" + std::to_string(before->second.revision) + ".zst";
        const std::string path = directory + "/" + relative;
        if (!zkplatform::writeFileAtomically(path, std::string(patch.data(), patch.size()))) {
            problem(path, "cannot be written: " + zkplatform::lastFileError());
            return false;
        }
        written_.push_back(relative);
        // Set only after the file is written; the registry lists a patch by this flag, so a
        // dropped patch leaves no trace there.
        published.patched = true;
        published.patch.baseRevision = static_cast<int32_t>(before->second.revision);
        published.patch.baseSha256 = before->second.sha256;
        published.patch.path = relative;
        published.patch.size = static_cast<long long>(patch.size());
        zktrust::Sha256 patchHash;
        patchHash.update(patch.data(), patch.size());
        published.patch.digest = patchHash.finish();
    }
    return true;
}

// Signs the version list archive together with a statement that holds the registry's size and
// digest. One signature thus binds both archives, and the registry in turn lists the digests of
// the artifact archives, so the chain reaches all of them.
bool Publisher::signCenter(const std::string& directory, long long registrySize,
                           const zktrust::Sha256Digest& registryDigest) {
    const std::string path = directory + "/" + kSimpleVersionArchive;
    zktrust::Prehash hash{};
    // Hashes the file as it lies on disk, so it must be closed and complete, which pack() has seen
    // to.
    if (!zktrust::prehashFile(path, hash)) {
        problem(path, "cannot be read back");
        return false;
    }
    zktrust::Statement statement;
    // The serial that publish() settled on, which the record file written afterwards repeats.
    statement.serial = serial_;
    statement.expires = options_.signing.expires;
    statement.registrySize = registrySize;
    statement.registrySha256 = registryDigest;
    statement.center = options_.signing.center;
    statement.rollout = options_.signing.rollout;
    const std::string signature =
        zktrust::sign(*options_.signing.key, hash, zktrust::formatStatement(statement),
                      "signature from zkpublish secret key");
    FILE* file = ::fopen((path + ".minisig").c_str(), "wb");
    const bool ok =
        file && ::fwrite(signature.data(), 1, signature.size(), file) == signature.size();
    if (!file || ::fclose(file) != 0 || !ok) {
        problem(path + ".minisig", std::string("cannot be written: ") + std::strerror(errno));
        return false;
    }
    written_.push_back(std::string(kSimpleVersionArchive) + ".minisig");
    return true;
}

}  // namespace zkpublish
