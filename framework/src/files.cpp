#include "zko/files.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>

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
#ifdef _WIN32
        const auto splits = [](char c) { return isSeparator(c); };  // "\" and "/" alike
#else
        const auto splits = [](char c) { return c == kPathSeparator; };
#endif
        if (pos < path.size() && !splits(path[pos]))
            continue;
        if (splits(path[pos - 1]))
            continue;  // "a//b": nothing between
        const std::string part = path.substr(0, pos);
#ifdef _WIN32
        if (part.size() == 2 && part[1] == ':')
            continue;  // "C:": the drive
        if (::mkdir(part.c_str()) != 0 && errno != EEXIST)
#else
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
#endif
            return false;
    }
    return isDirectory(path);
}

std::string getFilePath(const std::string& path) {
    const size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos)
        return std::string();
    if (pos == 0)
        return path.substr(0, 1);
    return path.substr(0, pos);
}

std::string composeFullFileName(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return name;
    size_t nameStart = 0;
    while (nameStart < name.size() && isSeparator(name[nameStart]))
        ++nameStart;
    if (nameStart == name.size())
        return directory;
    size_t dirEnd = directory.size();
    while (dirEnd > 1 && isSeparator(directory[dirEnd - 1]))
        --dirEnd;
    std::string result = directory.substr(0, dirEnd);
    if (!isSeparator(result.back()))
        result.push_back(kPathSeparator);
    result.append(name, nameStart, std::string::npos);
    return result;
}

std::string convertFileNameToWindowsStyle(const std::string& path) {
    std::string result = path;
#ifdef _WIN32
    std::replace(result.begin(), result.end(), '/', '\\');
#else
    std::replace(result.begin(), result.end(), '\\', '/');
#endif
    return result;
}

namespace {

// Windows' file names ignore case, so do its extensions ("X.COMPONENT" is a ".component" file).
bool sameExtension(const std::string& found, const std::string& wanted) {
#ifdef _WIN32
    return found.size() == wanted.size() &&
           std::equal(found.begin(), found.end(), wanted.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
#else
    return found == wanted;
#endif
}

}  // namespace

std::vector<std::string> getAllFilesOfExternsion(const std::string& directory,
                                                 const std::string& extension) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir)
        return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || !sameExtension(name.substr(dot + 1), extension))
            continue;
#ifdef _WIN32
        // The listing tells no type here.
        {
#else
        // The entry's type from the listing itself; a link (whose target counts) or a file
        // system that does not tell is asked with stat.
        if (entry->d_type != DT_REG) {
#endif
#ifndef _WIN32
            if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
                continue;
#endif
            struct stat st;
            const std::string full = composeFullFileName(directory, name);
            if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
        }
        names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());  // char_traits<char> compares bytes as unsigned
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names)
        paths.push_back(composeFullFileName(directory, name));
    return paths;
}

}  // namespace zko
