/*
 * Helpers for paths and directories on top of the POSIX calls. The path functions work on the text
 * alone and accept both slashes as separators, while the others ask the file system. Failures show
 * up as false or an empty list, without a reason. composeFullFileName is the common way to join
 * paths, also for the directory listing.
 */
#include "zko/files.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>

namespace zko {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// True for anything stat can reach, directories included; a link whose target is gone counts as
// absent.
bool fileExists(const std::string& path) {
    if (path.empty())
        return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool makeDirectory(const std::string& path) {
    if (path.empty())
        return false;
    if (isDirectory(path))
        return true;
    // Create each missing ancestor in turn, from the top down.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        // Stops at each separator and at the end of the text. For "/a/b" the calls are mkdir "/a"
        // at 2 and "/a/b" at 4.
        if (pos < path.size() && path[pos] != kPathSeparator)
            continue;
        if (path[pos - 1] == kPathSeparator)
            continue;  // "a//b": nothing between
        const std::string part = path.substr(0, pos);
        // An existing entry is no failure, as ancestors usually exist and another process may
        // create one meanwhile. If it is a plain file, the final isDirectory check reports it.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return isDirectory(path);
}

// Cuts at the last separator: "a/b" gives "a", "/a" gives "/" and a bare name gives an empty
// string.
std::string getFilePath(const std::string& path) {
    const size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos)
        return std::string();
    if (pos == 0)
        return path.substr(0, 1);
    return path.substr(0, pos);
}

// Joins with exactly one separator between the parts: "/usr/" and "/lib" give "/usr/lib". An empty
// directory returns the name as it is, and a name of nothing but separators returns the directory.
std::string composeFullFileName(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return name;
    size_t nameStart = 0;
    while (nameStart < name.size() && isSeparator(name[nameStart]))
        ++nameStart;
    if (nameStart == name.size())
        return directory;
    size_t dirEnd = directory.size();
    // Stops at one character so that the root "/" survives.
    while (dirEnd > 1 && isSeparator(directory[dirEnd - 1]))
        --dirEnd;
    std::string result = directory.substr(0, dirEnd);
    if (!isSeparator(result.back()))
        result.push_back(kPathSeparator);
    result.append(name, nameStart, std::string::npos);
    return result;
}

// Despite the name, the result uses the platform's own separator: backslashes become slashes
// outside Windows.
std::string convertFileNameToWindowsStyle(const std::string& path) {
    std::string result = path;
#ifdef _WIN32
    std::replace(result.begin(), result.end(), '/', '\\');
#else
    std::replace(result.begin(), result.end(), '\\', '/');
#endif
    return result;
}

std::vector<std::string> getAllFilesOfExternsion(const std::string& directory,
                                                 const std::string& extension) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir)
        return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const size_t dot = name.rfind('.');
        // The extension is given without its dot, compared with case, and matched after the last
        // dot only: "a.tar.gz" is found by "gz", not by "tar.gz".
        if (dot == std::string::npos || name.compare(dot + 1, std::string::npos, extension) != 0)
            continue;
        // The entry's type from the listing itself; a link (whose target counts) or a file
        // system that does not tell is asked with stat.
        if (entry->d_type != DT_REG) {
            if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
                continue;
            struct stat st;
            const std::string full = composeFullFileName(directory, name);
            if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
        }
        names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());  // char_traits<char> compares bytes as unsigned
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names)
        paths.push_back(composeFullFileName(directory, name));
    return paths;
}

}  // namespace zko
