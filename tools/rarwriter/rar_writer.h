#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zkrar {

// Writes RAR 5 archives whose entries are stored without compression: regular files of any size
// (64-bit sizes, data streamed from the source file), directories, symbolic links and hard links.
// Names are UTF-8 with "/" as the separator. Every header carries its CRC32 and every file its
// data CRC32. The output depends only on the calls made and the options (no clock, no owner), so
// the same calls give the same bytes.
//
// Usage: create(path), then add...() for each entry in the order wanted, then close(). A failed
// call leaves the writer failed: later calls do nothing and return false, close() returns false,
// and the partial archive is removed. error() tells what went wrong first.
//
// The archive is kept in memory until it reaches Options::bufferBytes, and a file of at most that
// size is read in one piece straight into it; so an archive of small files takes one write, and
// its bytes can be had from wholeArchive() after close(). A larger file is streamed through a
// 1 MiB buffer, its header written again once its CRC is known. Writes go out in pieces of at
// most 64 KiB.
class RarWriter {
public:
    // 2000-01-01 00:00:00 UTC.
    static constexpr uint32_t kDefaultTime = 946684800;
    // Longest entry name or link target accepted, in bytes (libarchive reads no longer names).
    static constexpr size_t kMaxNameBytes = 2047;
    // Longest link target accepted, in bytes: libarchive 3.6 reads the length of a link target
    // as one byte, so a longer target (whose length takes two) loses the entry and all after it.
    static constexpr size_t kMaxLinkTargetBytes = 127;

    enum class HostOs : uint8_t { Windows = 0, Unix = 1 };

    struct Options {
        // Modification time of every entry, Unix seconds.
        uint32_t mtime = kDefaultTime;
        // Host system recorded in the entries. Unix records the permission bits; Windows records
        // only the directory/archive attributes.
        HostOs hostOs = HostOs::Unix;
        // false: names must be safe relative paths (see checkName) and links must stay inside the
        // archive's tree by the extraction tool's rule (".." components only at the start of a
        // target, not climbing above the tree). true: names and link targets are written as given
        // (any non-empty text without NUL bytes); meant for crafting hostile archives in tests.
        bool allowUnsafeNames = false;
        // Bytes kept in memory before they are written out (see above).
        size_t bufferBytes = size_t(4) << 20;
    };

    // Sees the data of a file added with addFile, piece by piece, in order, as it is read (to
    // hash it on the way, say).
    class DataObserver {
    public:
        virtual ~DataObserver();
        virtual void data(const void* bytes, size_t size) = 0;
    };

    RarWriter();
    explicit RarWriter(const Options& options);
    RarWriter(const RarWriter&) = delete;
    RarWriter& operator=(const RarWriter&) = delete;
    // Removes an archive that was created but not closed successfully.
    ~RarWriter();

    // Creates (or truncates) the archive file and writes the signature and the main header.
    bool create(const std::string& path);
    // The same for `relative` below the open directory `directoryFd` (which must stay open until
    // the writer is closed or destroyed); `path` names the archive in messages.
    bool create(int directoryFd, const std::string& relative, const std::string& path);

    // A directory entry. `mode` holds permission bits (0755 by default).
    bool addDirectory(const std::string& name, uint32_t mode = 0755);
    // A regular file whose data is read from sourcePath, once: its CRC is computed while it is
    // copied and written into its header afterwards. A file whose size changes while it is read
    // fails the call. mode < 0 takes 0755 when the source is executable by its owner and 0644
    // otherwise.
    // `observer`, when given, sees the file's data. sourceFailed() tells a source that could
    // not be opened or read from a failure to write the archive.
    bool addFile(const std::string& name, const std::string& sourcePath, int32_t mode = -1,
                 DataObserver* observer = nullptr);
    // A regular file with the given content.
    bool addData(const std::string& name, const std::string& data, uint32_t mode = 0644);
    // A symbolic link to `target` (a path relative to the link's directory).
    bool addSymlink(const std::string& name, const std::string& target);
    // A hard link to an entry added before (its archive name). With allowUnsafeNames the target
    // may be anything.
    bool addHardLink(const std::string& name, const std::string& target);

    // Writes the end-of-archive header and closes the file. True when the whole archive was
    // written.
    bool close();

    const std::string& error() const { return error_; }
    bool failed() const { return !error_.empty(); }
    // The failure was a source file of addFile that could not be opened, was not a regular file
    // or could not be read.
    bool sourceFailed() const { return sourceFailed_; }
    // After a successful close(): the whole archive when it was written in one piece, else null.
    const std::string* wholeArchive() const;

    // Null when `name` can be written in the default mode: not empty, at most kMaxNameBytes, valid
    // UTF-8, no control characters, no backslash, not absolute, no drive letter, no empty, "." or
    // ".." component. Otherwise a short reason.
    static const char* checkName(const std::string& name);

private:
    struct Entry {
        uint64_t size = 0;
        uint32_t mode = 0;
    };

    bool writeFileHeader(const std::string& name, bool directory, uint32_t attributes,
                         uint64_t dataSize, uint64_t unpackedSize, uint32_t crc,
                         const std::string& extra);
    // The header of a file entry, as a whole block.
    bool fileHeaderBlock(const std::string& name, bool directory, uint32_t attributes,
                         uint64_t dataSize, uint64_t unpackedSize, uint32_t crc,
                         const std::string& extra, std::string& block);
    // A header block (CRC32, size, body) for `body`.
    bool makeBlock(const std::string& body, std::string& block);
    bool writeBlock(const std::string& body);
    bool writeBytes(const void* data, size_t size);
    // Writes what is kept in memory.
    bool flush();
    bool writeOut(const void* data, size_t size);
    bool usable(const std::string& name);
    bool failSource(const std::string& message);
    // Closes the archive file and removes it.
    void discard();
    bool fail(const std::string& message);
    uint32_t attributesFor(uint32_t unixType, uint32_t mode) const;

    Options options_;
    std::string path_;      // for messages
    std::string relative_;  // below directoryFd_
    int directoryFd_ = -1;
    int fd_ = -1;
    bool closed_ = false;
    bool sourceFailed_ = false;
    std::string error_;
    std::string pending_;                 // bytes not yet written out
    uint64_t writtenOut_ = 0;             // bytes written to the file so far
    bool flushed_ = false;                // some bytes went out before close()
    std::map<std::string, Entry> files_;  // regular files added so far, for hard links
};

}  // namespace zkrar
