/*
 * Runs tools as child processes and turns the file trees they leave behind into values a test can
 * compare. walk() is the one directory traversal: listTree, readTree and removeTree build on it,
 * and it follows no link below the root. TempDir ties a scratch directory to an object's life and
 * ends in removeTree; runProcess uses one for the child's output files. Failures in TempDir and
 * writeFile throw, while a failed read gives an empty result.
 */
#include "tool_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zktest {
namespace {

std::string tempRoot() {
    // An empty TMPDIR counts as unset; otherwise the scratch path would start at the file system's
    // root.
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    // readdir's order is arbitrary, so siblings are sorted and each directory is followed at once
    // by its content: a directory a beside a file a.txt gives a, a/b, a.txt. A parent comes before
    // what it holds, which removeTree relies on.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        out.push_back(r);
        struct stat st {};
        if (::lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk(root, r, out);
    }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                         const std::vector<std::string>& env) {
    ProcessResult result;
    TempDir io;
    // Output goes to files rather than pipes, so the child can write any amount to both streams
    // without blocking while this process only waits. Both files must be read before io is
    // destroyed on return.
    const std::string outPath = io / "out", errPath = io / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    const std::string program = argv.at(0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::map<std::string, std::string> vars;  // by name, later settings win
    // One setting is kept per name: an env entry TZ=Asia/Tokyo replaces TZ=UTC under the key TZ.
    // Text without "=" is its own key, as find gives npos.
    auto set = [&](const std::string& var) { vars[var.substr(0, var.find('='))] = var; };
    for (char** e = environ; *e; ++e)
        set(*e);
    set("LC_ALL=C.UTF-8");
    set("TZ=UTC");
    for (const std::string& var : env)
        set(var);
    // envp and args hold pointers into vars and argv, so neither may change before posix_spawn
    // returns; envp is therefore filled after the last set().
    std::vector<char*> envp;
    for (auto& entry : vars)
        envp.push_back(entry.second.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.err = "cannot start " + program + ": " + std::strerror(rc);
        return result;
    }
    int status = 0;
    // A signal to this process can break off the wait; it is taken up again so that the child's
    // status is not lost.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

TempDir::TempDir() {
    std::string templ = tempRoot() + "/zktools-XXXXXX";
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    removeTree(path_);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void makeDirectories(const std::string& path) {
    // Each round makes the path up to the next slash: /t/b/c gives /t, /t/b and, once find returns
    // npos, the whole path. mkdir fails on directories that exist already, which is ignored.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

void removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        std::vector<std::string> children;
        walk(path, "", children);
        // Reversed, the list names children before their parents, so a directory has been emptied
        // by the time rmdir reaches it.
        std::reverse(children.begin(), children.end());
        for (const std::string& c : children) {
            const std::string full = path + "/" + c;
            struct stat cs {};
            if (::lstat(full.c_str(), &cs) == 0 && S_ISDIR(cs.st_mode))
                ::rmdir(full.c_str());
            else
                ::unlink(full.c_str());
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

std::ostream& operator<<(std::ostream& os, const Node& node) {
    os << node.type << (node.executable ? "x" : "") << " links=" << node.links << " ";
    if (node.content.size() <= 64)
        os << '"' << node.content << '"';
    else
        os << node.content.size() << " bytes";
    return os;
}

std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> out;
    walk(root, "", out);
    return out;
}

std::map<std::string, Node> readTree(const std::string& root) {
    std::map<std::string, Node> tree;
    for (const std::string& rel : listTree(root)) {
        const std::string full = root + "/" + rel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0)
            continue;
        // Link count and execute bit are filled in for regular files only; a directory's count
        // depends on the file system and would make equal trees differ.
        Node n;
        if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            std::string target(4096, '\0');
            const ssize_t len = ::readlink(full.c_str(), target.data(), target.size());
            target.resize(len > 0 ? size_t(len) : 0);
            n.content = target;
        } else if (S_ISREG(st.st_mode)) {
            n.type = 'f';
            n.content = readFile(full);
            n.executable = (st.st_mode & S_IXUSR) != 0;
            n.links = unsigned(st.st_nlink);
        }
        tree[rel] = n;
    }
    return tree;
}

bool uudecodeFile(const std::string& uuPath, const std::string& outPath) {
    std::ifstream in(uuPath);
    std::string line;
    bool begun = false;
    std::string data;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!begun) {
            begun = line.rfind("begin ", 0) == 0;
            continue;
        }
        if (line == "end") {
            writeFile(outPath, data);
            return true;
        }
        if (line.empty())
            continue;
        // The first character gives the number of bytes in the line: M is 77 - 32 = 45, and a
        // backquote gives 64, masked to 0.
        const int count = (line[0] - ' ') & 0x3F;
        std::string bytes;
        auto at = [&](size_t k) { return k < line.size() ? (line[k] - ' ') & 0x3F : 0; };
        // Four characters of 6 bits make three bytes: #0V%T has count 3 and values 16, 54, 5, 52,
        // giving 67, 97, 116, which is "Cat". Characters missing at the line's end read as 0.
        for (size_t i = 1; int(bytes.size()) < count; i += 4) {
            const int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
            bytes.push_back(char((a << 2) | (b >> 4)));
            bytes.push_back(char(((b & 0xF) << 4) | (c >> 2)));
            bytes.push_back(char(((c & 0x3) << 6) | d));
        }
        // Groups yield three bytes at a time; with a count of 1 the other two are padding and are
        // cut off.
        bytes.resize(std::min<size_t>(bytes.size(), size_t(count)));
        data += bytes;
    }
    // Input without a begin or an end line lands here, with nothing written to outPath.
    return false;
}

std::string unrarPath() {
    return ZK_UNRAR_PATH;
}
std::string zkpublishPath() {
    return ZK_ZKPUBLISH_PATH;
}
std::string bsdtarPath() {
    return ZK_BSDTAR_PATH;
}

// A final newline adds no empty line, while an empty line inside the text is kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace zktest
