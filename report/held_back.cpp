#include "report/held_back.h"

#include <fstream>

namespace zkreport {

const char* const kHeldBackFileName = "held-back";

std::string heldBackPath(const std::string& workingDirectory) {
    if (workingDirectory.empty())
        return kHeldBackFileName;
    const char last = workingDirectory.back();
    return workingDirectory + (last == '/' || last == '\\' ? "" : "/") + kHeldBackFileName;
}

std::map<std::string, std::string> readHeldBack(const std::string& workingDirectory) {
    std::map<std::string, std::string> held;
    std::ifstream in(heldBackPath(workingDirectory), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size() ||
            line.find('\t', tab + 1) != std::string::npos)
            continue;
        held[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return held;
}

std::string heldBackText(const std::map<std::string, std::string>& held) {
    std::string text;
    for (const auto& entry : held)
        text += entry.first + "\t" + entry.second + "\n";
    return text;
}

}  // namespace zkreport
