#pragma once

#include <string>
#include <vector>

namespace zko {

// Paths are narrow UTF-8 strings. On this platform both "/" and "\" separate path components
// when a path is split; composed paths use the platform's separator.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// True for existing files and directories.
bool fileExists(const std::string& path);
// Creates the directory and any missing parents. True when the directory exists afterwards.
bool makeDirectory(const std::string& path);
// The directory part of a path: everything before the last separator ("" when there is none;
// "/" for a file in the root).
std::string getFilePath(const std::string& path);
// Joins a directory and a name with one separator. An empty directory yields the name; an empty
// name yields the directory.
std::string composeFullFileName(const std::string& directory, const std::string& name);
// Converts separators to the platform's native form: "/" to "\" on Windows, "\" to "/" here.
std::string convertFileNameToWindowsStyle(const std::string& path);
// Full paths of the regular files directly in `directory` whose extension (the text after the
// last ".", no dot given) equals `extension`, case-sensitively (on Windows, whose file names
// ignore case, ignoring ASCII case), sorted byte-wise by file name.
// Empty when the directory cannot be read.
std::vector<std::string> getAllFilesOfExternsion(const std::string& directory,
                                                 const std::string& extension);

}  // namespace zko
