#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

// Helpers of the archive tools' tests: child processes, scratch directories, file trees.
namespace zktest {

struct ProcessResult {
    int exitCode = -1;  // the child's exit code; -1 when it could not run or was killed
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs argv[0] (a path) with the arguments, in `workingDirectory` when not empty, and waits. The
// child inherits the environment with LC_ALL=C.UTF-8 and TZ=UTC, then the "NAME=value" entries of
// `env` on top. Standard input is /dev/null.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workingDirectory = std::string(),
                         const std::vector<std::string>& env = {});

// A fresh directory below the system's temporary directory, removed with its content on
// destruction.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// The lines of a text, without their ends.
std::vector<std::string> lines(const std::string& text);
bool exists(const std::string& path);  // lstat: a dangling link exists too
void makeDirectories(const std::string& path);
void removeTree(const std::string& path);

// One node of a file tree.
struct Node {
    char type = '?';      // 'f' file, 'd' directory, 'l' symbolic link
    std::string content;  // file content or link target
    bool executable = false;
    unsigned links = 1;  // hard link count of a file
    bool operator==(const Node& o) const {
        return type == o.type && content == o.content && executable == o.executable &&
               links == o.links;
    }
};
std::ostream& operator<<(std::ostream& os, const Node& node);

// Every node below `root` by relative path ("a/b"), links not followed.
std::map<std::string, Node> readTree(const std::string& root);
// Every path below `root`, links not followed, sorted.
std::vector<std::string> listTree(const std::string& root);

// Decodes a uuencoded file into `outPath`. False when the input is not uuencoded.
bool uudecodeFile(const std::string& uuPath, const std::string& outPath);

// The built tools, and bsdtar.
std::string unrarPath();
std::string zkpublishPath();
std::string bsdtarPath();

}  // namespace zktest
