#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "trust/sha256.h"

namespace zkplatform {
class HttpStream;
}

// What an artifact download keeps of a body that did not arrive whole, so that the next attempt
// (a restart in the same run, or a download of the same URL in a later run, also after a kill)
// asks only for the rest. Beside the download's local file in the working directory, named by the
// URL: "resume-<hash>.part" holds the bytes received, and "resume-<hash>.info" vouches for a
// beginning of them: the URL, the server's validator (ETag or Last-Modified), the entity's length
// and the size and SHA-256 of that beginning.
//
// The body is written into the local file as before. While it arrives, the .part is a second
// name of the local file (a hard link, made at the first checkpoint, or at the end of a download
// too short for one) and its record is rewritten
// every 1 to 4 MiB or every second (a checkpoint), so a process killed outright
// leaves the bytes up to its last checkpoint to the next attempt. A failed or stopped attempt
// writes the record of everything it received and drops the local file's name (without a link:
// renames the local file to the .part first). An attempt continues only the bytes the record
// vouches for and the .part holds (a longer .part is continued from there, the rest written over
// what it held beyond); any other pair (what a kill or a power cut between or during those steps
// leaves) is removed, never continued. Only the thread of the download uses the object; it uses
// plain system calls (no toolkit).
class PartialDownload {
public:
    PartialDownload(const std::string& localFile, const std::string& url);

    // What to ask the server for: the entity from offset() on if it still has validator();
    // 0 and empty when there is nothing to continue.
    int64_t offset() const { return offset_; }
    const std::string& validator() const { return validator_; }

    // After the stream opened: the local file's descriptor (read and write) for the body,
    // positioned after the bytes kept when the stream continues them (bodyOffset() above 0), else
    // on an emptied file; -1 when it cannot be opened. Records the answer's validator and length
    // for checkpoints and a later attempt. With `hashed`, digest() is asked for at the end.
    int openFor(const zkplatform::HttpStream& input, bool hashed);

    // After the next `count` bytes of the body were written to that descriptor: hashes them and
    // checkpoints when it is time.
    void wrote(const char* data, size_t count);
    // The SHA-256 of the local file's bytes written so far, kept bytes first (openFor() with
    // `hashed`).
    zktrust::Sha256Digest digest() const { return hash_.current(); }

    // After the whole entity was written: it stays kept (the record vouches for all but its last
    // byte, so the next attempt for the URL asks for one byte) until forgetCompleted().
    void complete();
    // After the whole entity arrived but is not what the center announces: nothing of it is
    // continued (the local file stays as it is).
    void discard();
    // After a failed or stopped attempt: sets what arrived aside when the server gave a
    // validator. Without openFor() (nothing was received) it leaves everything as it was.
    void keep();

    // After a run has committed: forgets the whole entities kept in `directory` (the working
    // directory). The number of them.
    static int forgetCompleted(const std::string& directory);

    // Checkpoints come every this many bytes at most (fewer for a small entity: a 64th of it, at
    // least kMinCheckpointBytes) and every kCheckpointInterval while bytes arrive. Each costs a
    // write of a small file and a rename, and a download of less than kMinCheckpointBytes (most
    // artifacts) makes none: what a kill loses of it is fetched again in about the time a
    // checkpoint takes to make.
    static constexpr int64_t kMaxCheckpointBytes = 4 * 1024 * 1024;
    static constexpr int64_t kMinCheckpointBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds kCheckpointInterval{1000};

private:
    void discardKept();
    // Makes the .part a second name of the local file, once. False when it cannot be.
    bool linkPart();
    bool writeRecordFor(int64_t size, const zktrust::Sha256Digest& digest);
    void checkpoint();

    std::string localFile_;
    std::string url_;
    std::string data_;
    std::string record_;
    int64_t offset_ = 0;
    std::string validator_;
    bool opened_ = false;
    bool resumable_ = false;
    std::string validatorReceived_;
    int64_t lengthReceived_ = -1;

    zktrust::Sha256 hash_;  // of the local file's bytes from its start
    bool hashing_ = false;
    int64_t written_ = 0;   // the local file's bytes, kept ones included
    int64_t vouched_ = 0;   // what the record on the disk vouches for (0: no record)
    bool linked_ = false;   // the .part is a second name of the local file
    bool ownFile_ = false;  // the local file is a plain file this attempt made or took up
    bool checkpoints_ = false;
    int64_t checkpointBytes_ = kMaxCheckpointBytes;
    std::chrono::steady_clock::time_point lastCheckpoint_{};
    zktrust::Sha256Digest allButLast_{};  // of the entity without its last byte
    bool haveAllButLast_ = false;
};
