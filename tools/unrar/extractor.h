#pragma once

#include <cstdio>
#include <string>

namespace zkunrar {

// Exit codes, following the archiver's conventions. When several entries fail, the code of the
// first failure is returned; any failure replaces a warning.
enum ExitCode : int {
    kOk = 0,           // every entry extracted, tested or listed
    kWarning = 1,      // done, but libarchive warned (a time, mode or name not restored exactly)
    kFatal = 2,        // an entry cannot be handled: encrypted, or of an unsupported type
    kDataError = 3,    // corrupt, truncated or CRC-failing data or headers, unsupported method
    kWriteError = 5,   // writing an extracted file or the destination failed
    kOpenError = 6,    // the archive cannot be opened or is not an archive
    kUsageError = 7,   // bad command line
    kMemoryError = 8,  // out of memory
    kCreateError = 9,  // an entry was refused (it would land outside the destination) or the
                       // file system refused to create it
    kNoFiles = 10,     // the archive holds no entries
};

enum class Command { Extract, Test, List };

struct Request {
    Command command = Command::Extract;
    std::string archive;
    std::string destination;  // Extract: directory to extract into, created when missing
    bool overwrite = true;    // false: existing files are kept and their entries skipped
};

// Runs one request. Progress goes to `out`, one line per failure to `err`. Returns the exit code.
int run(const Request& request, std::FILE* out, std::FILE* err);

}  // namespace zkunrar
