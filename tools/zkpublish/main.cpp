// zkpublish: builds an update-center directory, servable by any static HTTP server, from a source
// tree of component descriptions and artifact files.

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include <wx/init.h>

#include "publisher.h"
#include "tools/centerurl/center_url.h"

namespace {

const char kUsage[] =
    "Usage: zkpublish [--url URL] [--file LOCATION=PATH]... SOURCE OUTPUT\n"
    "\n"
    "Builds the update center OUTPUT from the source tree SOURCE:\n"
    "  SOURCE/registry/<name>.artifactlist  the artifact list (exactly one)\n"
    "  SOURCE/registry/*.component          one component description each\n"
    "  SOURCE/files/<location>              the file of each artifact\n"
    "OUTPUT then holds simpleversion.rar, registry.rar and one archive per artifact at the\n"
    "path its url leads to (\"!default\": <location>.rar). OUTPUT must be missing, empty or an\n"
    "earlier update center, which is replaced as a whole. Nothing is written when the input has\n"
    "problems; each is reported as \"file: reason\". The same input gives the same bytes.\n"
    "\n"
    "Options:\n"
    "  --url URL               where OUTPUT will be served (http://host:port/path, as zkhost\n"
    "                          takes it); needed for\n"
    "                          urls using !server or absolute URLs, and printed for the host's\n"
    "                          configuration\n"
    "  --file LOCATION=PATH    pack PATH as the file of the artifact LOCATION instead of\n"
    "                          SOURCE/files/LOCATION (for files produced by a build)\n"
    "  -h, --help              show this help\n"
    "  --version               show the version of zkpublish\n"
    "\n"
    "Exit codes: 0 published, 1 invalid input (nothing written), 2 bad command line,\n"
    "3 writing failed (the output is left as it was).\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "zkpublish: %s (see zkpublish --help)\n", message.c_str());
    return 2;
}

int runMain(int argc, char** argv) {
    zkpublish::PublishOptions options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("zkpublish %s\n", ZK_VERSION);
            return 0;
        }
        if (a == "--url" || a == "--file") {
            if (i + 1 >= argc)
                return usageError(a + " needs a value");
            const std::string value = argv[++i];
            if (a == "--url") {
                // The host's own check: a center it would refuse is not published for it.
                if (const char* problem = zkcenterurl::urlProblem(value))
                    return usageError("--url " + std::string(problem));
                if (value.find_first_of("?#") != std::string::npos)
                    return usageError("--url must not have a query or a fragment");
                options.centerUrl = value;
                continue;
            }
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
                return usageError("--file takes LOCATION=PATH");
            if (!options.files.emplace(value.substr(0, eq), value.substr(eq + 1)).second)
                return usageError("--file given twice for " + value.substr(0, eq));
            continue;
        }
        if (a.size() > 1 && a[0] == '-')
            return usageError("unknown option " + a);
        positional.push_back(a);
    }
    if (positional.size() != 2)
        return usageError("needs SOURCE and OUTPUT");
    options.source = positional[0];
    options.output = positional[1];

    wxInitializer wx;
    if (!wx.IsOk()) {
        std::fputs("zkpublish: cannot initialise the toolkit\n", stderr);
        return 3;
    }
    const std::string url = options.centerUrl;
    zkpublish::Publisher publisher(options);
    if (!publisher.load()) {
        for (const std::string& p : publisher.problems())
            std::fprintf(stderr, "%s\n", p.c_str());
        std::fprintf(stderr, "zkpublish: %zu problem(s); nothing written\n",
                     publisher.problems().size());
        return 1;
    }
    if (!publisher.publish()) {
        for (const std::string& p : publisher.problems())
            std::fprintf(stderr, "%s\n", p.c_str());
        return 3;
    }
    for (const std::string& w : publisher.written())
        std::printf("wrote %s/%s\n", positional[1].c_str(), w.c_str());
    if (!url.empty()) {
        std::string base = url;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        std::printf("simpleVersionUrl: %s/simpleversion.rar\nregistryUrl: %s/registry.rar\n",
                    base.c_str(), base.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    try {
        return runMain(argc, argv);
    } catch (...) {
        std::fputs("zkpublish: internal error\n", stderr);
        return 3;
    }
}
