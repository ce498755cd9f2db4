#pragma once
// The causes of the service's failures as values: one enum per stage, a Cause that carries the
// value with its detail (libcurl's code, the HTTP status, errno, the tool's exit status, the key
// id) and the words of the log line, unchanged from where the failure happens to the run report
// (docs/run-report.md). Numbers are stable: a new value is appended at the end of its enum.
//
// Each enum has one name (a stable token for programs) and one description (words for a human),
// made by one switch naming every value. Needs nothing but the standard library.

#include <string>

namespace zkcauses {

// Where a failure happened.
enum class Stage : int {
    NoFailure = 0,       // nothing failed
    Transport = 1,       // reaching the server and receiving its answer
    ServerAnswer = 2,    // what the server answered, or what its files hold
    Trust = 3,           // signatures, statements and digests
    FileSystem = 4,      // the module's own reads and writes
    ExtractionTool = 5,  // the extraction tool and its child process
    Installation = 6,    // installing the components and committing the run
    Run = 7,             // the run itself: refused, cancelled, nothing to do
};

// How a download failed to reach its server or to receive the whole answer.
enum class TransportCause : int {
    NoFailure = 0,
    MalformedUrl = 1,
    UnsupportedScheme = 2,
    LibraryFailure = 3,  // libcurl cannot be set up or driven
    NameNotResolved = 4,
    ProxyNameNotResolved = 5,
    ConnectionRefused = 6,
    ConnectFailed = 7,
    ConnectTimeout = 8,
    DataTimeout = 9,
    TooSlow = 10,
    TlsVerification = 11,
    CaFileUnusable = 12,
    TlsHandshake = 13,
    ClientCertificateAsked = 14,
    BodyCutShort = 15,
    NoAnswer = 16,
    SendFailed = 17,
    ReceiveFailed = 18,
    ProxyRefused = 19,
    NotHttp = 20,
    TooManyRedirects = 21,
    RedirectRefused = 22,
    Interrupted = 23,
    ThreadNotStarted = 24,
    Other = 25,  // a libcurl result without a cause of its own (see the curl code)
};

// What the server answered, or what the files it served hold.
enum class ServerCause : int {
    NoFailure = 0,
    HttpStatus = 1,  // a status other than 2xx (see the HTTP status)
    NoValidAnswer = 2,
    PartialAnswerMismatch = 3,  // a 206 that does not continue the file
    BodyTooLong = 4,            // longer than the cap of what is downloaded
    VersionListUnusable = 5,
    RegistryUnusable = 6,
    ArtifactUnsafe = 7,  // an artifact location or path the module refuses
    ArtifactUnusable = 8,
    RetryLater = 9,  // a 429 or 503 with Retry-After: the server asks to be left alone until then
};

// Why a signed center's files were refused.
enum class TrustCause : int {
    NoFailure = 0,
    NoTrustedKeys = 1,  // "trusted.pub" holds no usable key
    VersionListRefused = 2,
    RegistryRefused = 3,
    RegistryNotListed = 4,  // the registry offers what the version list does not name
    ArtifactDigestMismatch = 5,
};

// A read or write of the module's own files that failed (see errno).
enum class FileCause : int {
    NoFailure = 0,
    WriteFailed = 1,
    RenameFailed = 2,
    RemoveFailed = 3,
    ReadFailed = 4,
    SpaceExhausted = 5,
};

// The extraction tool.
enum class ToolCause : int {
    NoFailure = 0,
    Missing = 1,
    NotRunnable = 2,
    NotStarted = 3,
    Failed = 4,    // it ended with a failure (see the exit status)
    NoResult = 5,  // it exited 0 and left nothing to read
};

// Installing the components and committing the run.
enum class InstallCause : int {
    NoFailure = 0,
    ComponentRefused = 1,  // it cannot be installed whole
    ArtifactFailed = 2,    // an artifact could not be downloaded or unpacked
    MainEntryMissing = 3,
    CopyFailed = 4,
    MainFileNotWritten = 5,
    RegistryNotCommitted = 6,
    NotRegistered = 7,  // installed, but the host's registry would not take it
};

// The run as a whole.
enum class RunCause : int {
    NoFailure = 0,
    HostIncomplete = 1,  // the host lacks a service or an update center the run needs
    CheckBlocked = 2,
    InstallationBusy = 3,  // another process holds the installation, or a repair failed
    SelfUpdateGuard = 4,
    Cancelled = 5,
    EveryServerFailed = 6,
    NoCheckResult = 7,
    NothingNewer = 8,
    RetryLater = 9,  // every server asked not to be contacted before a time that has not come
};

// One failure: its stage, the value of that stage's enum, its details and its words (the text of
// the log line that names it, "" when there is none). Details that do not apply are 0 or empty.
struct Cause {
    Stage stage = Stage::NoFailure;
    int code = 0;
    long curlCode = 0;   // libcurl's CURLcode
    int httpStatus = 0;  // the last answer's status
    int osError = 0;     // errno
    int exitStatus = 0;  // the extraction tool's exit status
    std::string keyId;   // the signing key, as trust/ prints it
    std::string words;

    Cause() = default;
    Cause(TransportCause value, std::string text);
    Cause(ServerCause value, std::string text);
    Cause(TrustCause value, std::string text);
    Cause(FileCause value, std::string text);
    Cause(ToolCause value, std::string text);
    Cause(InstallCause value, std::string text);
    Cause(RunCause value, std::string text);

    bool failed() const { return stage != Stage::NoFailure; }
    // The stable token of the stage and value, "transport.name-not-resolved"; "none" when
    // nothing failed.
    std::string name() const;
    // The value's description, "the server's name was not resolved"; empty when nothing failed.
    std::string description() const;
};

// One switch per enum naming every value.
const char* name(Stage stage);
const char* name(TransportCause value);
const char* name(ServerCause value);
const char* name(TrustCause value);
const char* name(FileCause value);
const char* name(ToolCause value);
const char* name(InstallCause value);
const char* name(RunCause value);
const char* describe(TransportCause value);
const char* describe(ServerCause value);
const char* describe(TrustCause value);
const char* describe(FileCause value);
const char* describe(ToolCause value);
const char* describe(InstallCause value);
const char* describe(RunCause value);

}  // namespace zkcauses
