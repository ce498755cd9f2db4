#include "entry_path.h"

#include <algorithm>
#include <vector>

namespace zkunrar {
namespace {

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool hasDriveLetter(const std::string& part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// Null, or the reason why a name with "/" separators may reach outside its base: a leading
// separator, or a drive letter on its first component that is not empty or "." ("./C:x" is
// "C:x" once the "." is dropped).
const char* rootProblem(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return "is an absolute path";
    for (const std::string& part : split(path)) {
        if (part.empty() || part == ".")
            continue;
        return hasDriveLetter(part) ? "has a drive letter" : nullptr;
    }
    return nullptr;
}

}  // namespace

const char* cleanEntryPath(const std::string& name, std::string& clean) {
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (const char* p = rootProblem(path))
        return p;
    std::string out;
    for (const std::string& part : split(path)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return "has a .. component";
        if (!out.empty())
            out += '/';
        out += part;
    }
    clean = out;
    return nullptr;
}

const char* checkSymlinkTarget(const std::string& cleanPath, const std::string& target,
                               std::string& cleanTarget) {
    std::string path = target;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty())
        return "has an empty target";
    if (rootProblem(path))
        return "points to an absolute path";
    // Leading ".." components climb from the link's own directory, which holds no link (the
    // extraction refuses to write through links). A ".." after a name could climb out of the
    // place another link leads to, so it is refused.
    long depth = static_cast<long>(std::count(cleanPath.begin(), cleanPath.end(), '/'));
    bool named = false;
    for (const std::string& part : split(path)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (named)
                return "has a .. component after a name in its target";
            if (--depth < 0)
                return "points outside the destination";
        } else {
            named = true;
        }
    }
    cleanTarget = path;
    return nullptr;
}

}  // namespace zkunrar
