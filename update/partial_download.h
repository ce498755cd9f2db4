#pragma once

#include <cstdint>
#include <string>

namespace zkplatform {
class HttpInputStream;
}

// What an artifact download keeps of a body that did not arrive whole, so that the next attempt
// (a restart in the same run, or a download of the same URL in a later run) asks only for the
// rest. Beside the download's local file in the working directory, named by the URL:
// "resume-<hash>.part" holds the bytes a failed or stopped attempt received, and
// "resume-<hash>.info" the URL, the server's validator (ETag or Last-Modified), the entity's
// length and the size and SHA-256 of the .part file.
//
// The body is written into the local file as before; a failed attempt moves it aside to the
// .part file and then writes the record, and an attempt that continues it moves it back and
// removes the record. A pair whose record does not describe the .part exactly (what a kill or a
// power cut between or during those steps leaves) is removed, never continued. Only the thread of
// the download uses the object; it uses plain system calls (no toolkit).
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
    // for a later attempt.
    int openFor(const zkplatform::HttpInputStream& input);

    // After the whole entity was written: forgets the record.
    void complete();
    // After the whole entity arrived but is not what the center announces: nothing of it is
    // continued (the local file stays as it is).
    void discard();
    // After a failed or stopped attempt: sets what arrived aside when the server gave a
    // validator. Without openFor() (nothing was received) it leaves everything as it was.
    void keep();

private:
    void discardKept();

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
};
