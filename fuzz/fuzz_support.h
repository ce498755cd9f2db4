#pragma once
// Helpers of the fuzz targets: a scratch directory per process, files, trees.

#include <map>
#include <string>

namespace zkfuzz {

// A directory of this process below the temporary directory, made once and emptied between
// inputs by the targets that use it; removed at exit.
const std::string& scratchDirectory();
void removeTree(const std::string& path);
void writeFile(const std::string& path, const void* data, size_t size);

// One node of a file tree: 'f' file (content), 'd' directory, 'l' symbolic link (target),
// '?' anything else.
struct Node {
    char type = '?';
    std::string content;
    unsigned links = 1;
    bool operator==(const Node& o) const {
        return type == o.type && content == o.content && links == o.links;
    }
};
// Every node below `root` by relative path ("a/b"), links not followed.
std::map<std::string, Node> readTree(const std::string& root);

// The toolkit set up once (XML readers need it), logging silenced.
void initialiseToolkit();

}  // namespace zkfuzz
