/*
 * Turns failure causes into text and builds the Cause values that carry them. For each cause enum,
 * name() gives a short hyphenated token and describe() gives a phrase for a reader; Stage has only
 * a token. A Cause is built from one value of one enum: the constructor picked by the argument's
 * type records the stage and keeps the value as a plain int. Cause::name() and
 * Cause::description() go the other way, using the stage to decide which enum the int belongs to
 * before they look up the text. Stage and code therefore mean something only as a pair, and a new
 * cause enum needs a stage, a constructor and a case in both methods.
 */
#include "causes/causes.h"

#include <utility>

namespace zkcauses {

// The token returned here becomes the part before the dot in Cause::name(). It is not always the
// enumerator's own wording: ServerAnswer gives "server", FileSystem gives "file" and
// ExtractionTool gives "tool".
const char* name(Stage value) {
    // There is no default label, here or in the switches below, so a compiler that warns about
    // unhandled enumerators can point at the place where a new one lacks its text.
    switch (value) {
        case Stage::NoFailure:
            return "none";
        case Stage::Transport:
            return "transport";
        case Stage::ServerAnswer:
            return "server";
        case Stage::Trust:
            return "trust";
        case Stage::FileSystem:
            return "file";
        case Stage::ExtractionTool:
            return "tool";
        case Stage::Installation:
            return "installation";
        case Stage::Run:
            return "run";
    }
    // Reached only when the value equals no listed enumerator, which a cast from an int can
    // produce. Without this return such a value would run off the end of the function, which is
    // undefined behaviour.
    return "unknown";
}

// The result points to a string literal, as in the other overloads, so it stays valid for the life
// of the program and the caller must not free it.
const char* name(TransportCause value) {
    switch (value) {
        case TransportCause::NoFailure:
            return "none";
        case TransportCause::MalformedUrl:
            return "malformed-url";
        case TransportCause::UnsupportedScheme:
            return "unsupported-scheme";
        case TransportCause::LibraryFailure:
            return "library-failure";
        case TransportCause::NameNotResolved:
            return "name-not-resolved";
        case TransportCause::ProxyNameNotResolved:
            return "proxy-name-not-resolved";
        case TransportCause::ConnectionRefused:
            return "connection-refused";
        case TransportCause::ConnectFailed:
            return "connect-failed";
        case TransportCause::ConnectTimeout:
            return "connect-timeout";
        case TransportCause::DataTimeout:
            return "data-timeout";
        case TransportCause::TooSlow:
            return "too-slow";
        case TransportCause::TlsVerification:
            return "tls-verification";
        case TransportCause::CaFileUnusable:
            return "ca-file-unusable";
        case TransportCause::TlsHandshake:
            return "tls-handshake";
        case TransportCause::ClientCertificateAsked:
            return "client-certificate-asked";
        case TransportCause::BodyCutShort:
            return "body-cut-short";
        case TransportCause::NoAnswer:
            return "no-answer";
        case TransportCause::SendFailed:
            return "send-failed";
        case TransportCause::ReceiveFailed:
            return "receive-failed";
        case TransportCause::ProxyRefused:
            return "proxy-refused";
        case TransportCause::NotHttp:
            return "not-http";
        case TransportCause::TooManyRedirects:
            return "too-many-redirects";
        case TransportCause::RedirectRefused:
            return "redirect-refused";
        case TransportCause::Interrupted:
            return "interrupted";
        case TransportCause::ThreadNotStarted:
            return "thread-not-started";
        // "other" is the token of a real enumerator, whereas "unknown" below marks a number that
        // matches none.
        case TransportCause::Other:
            return "other";
    }
    return "unknown";
}

// Tokens are unique within one enum but not across enums: RunCause also has "retry-later". The
// stage prefix that Cause::name() adds keeps them apart, as "server.retry-later" and
// "run.retry-later".
const char* name(ServerCause value) {
    switch (value) {
        case ServerCause::NoFailure:
            return "none";
        case ServerCause::HttpStatus:
            return "http-status";
        case ServerCause::NoValidAnswer:
            return "no-valid-answer";
        case ServerCause::PartialAnswerMismatch:
            return "partial-answer-mismatch";
        case ServerCause::BodyTooLong:
            return "body-too-long";
        case ServerCause::VersionListUnusable:
            return "version-list-unusable";
        case ServerCause::RegistryUnusable:
            return "registry-unusable";
        case ServerCause::ArtifactUnsafe:
            return "artifact-unsafe";
        case ServerCause::ArtifactUnusable:
            return "artifact-unusable";
        case ServerCause::RetryLater:
            return "retry-later";
    }
    return "unknown";
}

// The "refused" tokens here differ from the "unusable" ones of ServerCause: describe() words the
// former as a failed signature check or a mismatch with a signed statement, and the latter as a
// list or registry that cannot be used.
const char* name(TrustCause value) {
    switch (value) {
        case TrustCause::NoFailure:
            return "none";
        case TrustCause::NoTrustedKeys:
            return "no-trusted-keys";
        case TrustCause::VersionListRefused:
            return "version-list-refused";
        case TrustCause::RegistryRefused:
            return "registry-refused";
        case TrustCause::RegistryNotListed:
            return "registry-not-listed";
        case TrustCause::ArtifactDigestMismatch:
            return "artifact-digest-mismatch";
    }
    return "unknown";
}

const char* name(FileCause value) {
    switch (value) {
        case FileCause::NoFailure:
            return "none";
        case FileCause::WriteFailed:
            return "write-failed";
        case FileCause::RenameFailed:
            return "rename-failed";
        case FileCause::RemoveFailed:
            return "remove-failed";
        case FileCause::ReadFailed:
            return "read-failed";
        case FileCause::SpaceExhausted:
            return "space-exhausted";
    }
    return "unknown";
}

// Tokens such as "missing" and "failed" say little alone; they are readable in the combined form,
// for example "tool.missing".
const char* name(ToolCause value) {
    switch (value) {
        case ToolCause::NoFailure:
            return "none";
        case ToolCause::Missing:
            return "missing";
        case ToolCause::NotRunnable:
            return "not-runnable";
        case ToolCause::NotStarted:
            return "not-started";
        case ToolCause::Failed:
            return "failed";
        case ToolCause::NoResult:
            return "no-result";
    }
    return "unknown";
}

const char* name(InstallCause value) {
    switch (value) {
        case InstallCause::NoFailure:
            return "none";
        case InstallCause::ComponentRefused:
            return "component-refused";
        case InstallCause::ArtifactFailed:
            return "artifact-failed";
        case InstallCause::MainEntryMissing:
            return "main-entry-missing";
        case InstallCause::CopyFailed:
            return "copy-failed";
        case InstallCause::MainFileNotWritten:
            return "main-file-not-written";
        case InstallCause::RegistryNotCommitted:
            return "registry-not-committed";
        case InstallCause::NotRegistered:
            return "not-registered";
    }
    return "unknown";
}

// Values such as NothingNewer and Cancelled count as causes like the rest: a Cause built from one
// gets Stage::Run, not Stage::NoFailure, so a test for "no failure" is false for them.
const char* name(RunCause value) {
    switch (value) {
        case RunCause::NoFailure:
            return "none";
        case RunCause::HostIncomplete:
            return "host-incomplete";
        case RunCause::CheckBlocked:
            return "check-blocked";
        case RunCause::InstallationBusy:
            return "installation-busy";
        case RunCause::SelfUpdateGuard:
            return "self-update-guard";
        case RunCause::Cancelled:
            return "cancelled";
        case RunCause::EveryServerFailed:
            return "every-server-failed";
        case RunCause::NoCheckResult:
            return "no-check-result";
        case RunCause::NothingNewer:
            return "nothing-newer";
        case RunCause::RetryLater:
            return "retry-later";
    }
    return "unknown";
}

// The phrases start in lower case and have no final full stop, so they can be placed inside a
// longer message. NoFailure gives an empty string and not a null pointer, which matters because
// Cause::description() converts the result to std::string, and that conversion is undefined for
// null.
const char* describe(TransportCause value) {
    switch (value) {
        case TransportCause::NoFailure:
            return "";
        case TransportCause::MalformedUrl:
            return "the URL is malformed";
        case TransportCause::UnsupportedScheme:
            return "the URL is not an http:// or https:// URL";
        case TransportCause::LibraryFailure:
            return "the HTTP library failed";
        case TransportCause::NameNotResolved:
            return "the server's name was not resolved";
        case TransportCause::ProxyNameNotResolved:
            return "the proxy's name was not resolved";
        case TransportCause::ConnectionRefused:
            return "the connection was refused";
        case TransportCause::ConnectFailed:
            return "no connection could be made";
        case TransportCause::ConnectTimeout:
            return "no connection within the timeout";
        case TransportCause::DataTimeout:
            return "no data within the timeout";
        case TransportCause::TooSlow:
            return "the answer came slower than the lowest speed";
        case TransportCause::TlsVerification:
            return "the TLS verification of the server failed";
        case TransportCause::CaFileUnusable:
            return "the CA file cannot be used";
        case TransportCause::TlsHandshake:
            return "the TLS handshake failed";
        case TransportCause::ClientCertificateAsked:
            return "the server asked for a client certificate";
        case TransportCause::BodyCutShort:
            return "the answer was cut short";
        case TransportCause::NoAnswer:
            return "the server closed the connection without an answer";
        case TransportCause::SendFailed:
            return "sending the request failed";
        case TransportCause::ReceiveFailed:
            return "receiving the answer failed";
        case TransportCause::ProxyRefused:
            return "the proxy refused the request";
        case TransportCause::NotHttp:
            return "the answer is not HTTP";
        case TransportCause::TooManyRedirects:
            return "too many redirects";
        case TransportCause::RedirectRefused:
            return "a redirect was refused";
        case TransportCause::Interrupted:
            return "the download was interrupted";
        case TransportCause::ThreadNotStarted:
            return "the download thread could not be started";
        case TransportCause::Other:
            return "the HTTP library reported a failure";
    }
    // A number outside the enum gives "unknown" and not the empty string, so it cannot be mistaken
    // for NoFailure.
    return "unknown";
}

// The phrases are fixed and hold no details of the single case: HttpStatus, for instance, does not
// say which status arrived. Such details can only travel in the text given to the Cause
// constructor.
const char* describe(ServerCause value) {
    switch (value) {
        case ServerCause::NoFailure:
            return "";
        case ServerCause::HttpStatus:
            return "the server answered with a status other than 2xx";
        case ServerCause::NoValidAnswer:
            return "the server sent no valid answer";
        case ServerCause::PartialAnswerMismatch:
            return "a partial answer did not continue the file";
        case ServerCause::BodyTooLong:
            return "the answer is longer than its limit";
        case ServerCause::VersionListUnusable:
            return "the version list is unusable";
        case ServerCause::RegistryUnusable:
            return "the registry is unusable";
        case ServerCause::ArtifactUnsafe:
            return "an artifact location or path is unsafe";
        case ServerCause::ArtifactUnusable:
            return "an artifact holds no usable files";
        case ServerCause::RetryLater:
            return "the server asked to be contacted again later";
    }
    return "unknown";
}

const char* describe(TrustCause value) {
    switch (value) {
        case TrustCause::NoFailure:
            return "";
        case TrustCause::NoTrustedKeys:
            return "the trusted keys cannot be used";
        case TrustCause::VersionListRefused:
            return "the version list failed its signature check";
        case TrustCause::RegistryRefused:
            return "the registry does not match its signed statement";
        case TrustCause::RegistryNotListed:
            return "the registry offers what the version list does not name";
        case TrustCause::ArtifactDigestMismatch:
            return "an artifact does not match its announced size and digest";
    }
    return "unknown";
}

// The wording follows the effect and not the operation, so RenameFailed reads "a file could not be
// put in place" while its token is "rename-failed".
const char* describe(FileCause value) {
    switch (value) {
        case FileCause::NoFailure:
            return "";
        case FileCause::WriteFailed:
            return "a file could not be written";
        case FileCause::RenameFailed:
            return "a file could not be put in place";
        case FileCause::RemoveFailed:
            return "a file could not be removed";
        case FileCause::ReadFailed:
            return "a file could not be read";
        case FileCause::SpaceExhausted:
            return "the disk is full";
    }
    return "unknown";
}

const char* describe(ToolCause value) {
    switch (value) {
        case ToolCause::NoFailure:
            return "";
        case ToolCause::Missing:
            return "the extraction tool does not exist";
        case ToolCause::NotRunnable:
            return "the extraction tool cannot be run";
        case ToolCause::NotStarted:
            return "the extraction tool could not be started";
        case ToolCause::Failed:
            return "the extraction tool failed";
        case ToolCause::NoResult:
            return "the extraction tool left no result";
    }
    return "unknown";
}

const char* describe(InstallCause value) {
    switch (value) {
        case InstallCause::NoFailure:
            return "";
        case InstallCause::ComponentRefused:
            return "the component cannot be installed whole";
        case InstallCause::ArtifactFailed:
            return "an artifact of the component failed";
        case InstallCause::MainEntryMissing:
            return "the main entry names no file of the component";
        case InstallCause::CopyFailed:
            return "the component's files could not be copied";
        case InstallCause::MainFileNotWritten:
            return "the \"main\" file could not be written";
        case InstallCause::RegistryNotCommitted:
            return "the registry update could not be completed";
        case InstallCause::NotRegistered:
            return "the host's registry did not take the component";
    }
    return "unknown";
}

// RetryLater is worded differently from the ServerCause of the same name: there one server asked
// for the delay, here it is the update center as a whole.
const char* describe(RunCause value) {
    switch (value) {
        case RunCause::NoFailure:
            return "";
        case RunCause::HostIncomplete:
            return "the host lacks what the run needs";
        case RunCause::CheckBlocked:
            return "the host blocks the update check";
        case RunCause::InstallationBusy:
            return "the installation is busy or could not be repaired";
        case RunCause::SelfUpdateGuard:
            return "the installed version is too low to be updated";
        case RunCause::Cancelled:
            return "the run was cancelled";
        case RunCause::EveryServerFailed:
            return "every update-center server failed";
        case RunCause::NoCheckResult:
            return "no check has completed";
        case RunCause::NothingNewer:
            return "nothing newer is offered";
        case RunCause::RetryLater:
            return "the update center asked not to be contacted before a later time";
    }
    return "unknown";
}

// NoFailure of any cause enum is folded into Stage::NoFailure, so the stage alone tells whether
// there is a failure, whichever enum the value came from. TransportCause::DataTimeout gives
// Stage::Transport, while TransportCause::NoFailure gives Stage::NoFailure. The text is moved into
// words and kept in both cases; neither name() nor description() reads it.
Cause::Cause(TransportCause value, std::string text)
    : stage(value == TransportCause::NoFailure ? Stage::NoFailure : Stage::Transport),
      code(static_cast<int>(value)),
      words(std::move(text)) {}

// The stage chosen here must be the one whose case in name() and description() casts back to
// ServerCause. With another stage, the same int would be looked up in the wrong enum and give a
// plausible but false text. The same holds for each constructor here.
Cause::Cause(ServerCause value, std::string text)
    : stage(value == ServerCause::NoFailure ? Stage::NoFailure : Stage::ServerAnswer),
      code(static_cast<int>(value)),
      words(std::move(text)) {}

Cause::Cause(TrustCause value, std::string text)
    : stage(value == TrustCause::NoFailure ? Stage::NoFailure : Stage::Trust),
      code(static_cast<int>(value)),
      words(std::move(text)) {}

Cause::Cause(FileCause value, std::string text)
    : stage(value == FileCause::NoFailure ? Stage::NoFailure : Stage::FileSystem),
      code(static_cast<int>(value)),
      words(std::move(text)) {}

Cause::Cause(ToolCause value, std::string text)
    : stage(value == ToolCause::NoFailure ? Stage::NoFailure : Stage::ExtractionTool),
      code(static_cast<int>(value)),
      words(std::move(text)) {}

Cause::Cause(InstallCause value, std::string text)
    : stage(value == InstallCause::NoFailure ? Stage::NoFailure : Stage::Installation),
      code(static_cast<int>(value)),
      words(std::move(text)) {}

// The initialisers read only the parameters and never another member, so the order in which the
// members are declared does not affect the result.
Cause::Cause(RunCause value, std::string text)
    : stage(value == RunCause::NoFailure ? Stage::NoFailure : Stage::Run),
      code(static_cast<int>(value)),
      words(std::move(text)) {}

namespace {

// Reverses the constructors' cast to int. Nothing is checked: the caller must name the enum that
// the current stage stands for, and a number without an enumerator ends in the "unknown" return of
// the lookup.
template <typename Value>
Value as(int code) {
    return static_cast<Value>(code);
}

}  // namespace

// Joins stage and cause with a dot: a Cause made from FileCause::SpaceExhausted has
// Stage::FileSystem and gives "file.space-exhausted".
std::string Cause::name() const {
    // This initial value survives only if the stage matches no case; the result is then
    // "unknown.none".
    const char* value = "none";
    switch (stage) {
        case Stage::NoFailure:
            // Returns at once, without reading the code, so that the absence of a failure is the
            // bare "none" and not "none.none".
            return "none";
        case Stage::Transport:
            // The qualification is required: inside this member function a plain name would find
            // Cause::name(), which hides the overloads of the namespace and takes no argument.
            value = zkcauses::name(as<TransportCause>(code));
            break;
        case Stage::ServerAnswer:
            value = zkcauses::name(as<ServerCause>(code));
            break;
        case Stage::Trust:
            value = zkcauses::name(as<TrustCause>(code));
            break;
        case Stage::FileSystem:
            value = zkcauses::name(as<FileCause>(code));
            break;
        case Stage::ExtractionTool:
            value = zkcauses::name(as<ToolCause>(code));
            break;
        case Stage::Installation:
            value = zkcauses::name(as<InstallCause>(code));
            break;
        case Stage::Run:
            value = zkcauses::name(as<RunCause>(code));
            break;
    }
    // The first operand is made a std::string because two char pointers cannot be added; the rest
    // is then appended to it.
    return std::string(zkcauses::name(stage)) + "." + value;
}

// Gives the phrase alone, without the stage. describe() needs no qualification here, since the
// member is called description and does not hide it.
std::string Cause::description() const {
    switch (stage) {
        case Stage::NoFailure:
            return std::string();
        case Stage::Transport:
            return describe(as<TransportCause>(code));
        case Stage::ServerAnswer:
            return describe(as<ServerCause>(code));
        case Stage::Trust:
            return describe(as<TrustCause>(code));
        case Stage::FileSystem:
            return describe(as<FileCause>(code));
        case Stage::ExtractionTool:
            return describe(as<ToolCause>(code));
        case Stage::Installation:
            return describe(as<InstallCause>(code));
        case Stage::Run:
            return describe(as<RunCause>(code));
    }
    // A stage outside the enum gives an empty text, the same as no failure, so the two can be told
    // apart only by name() or the stage itself.
    return std::string();
}

}  // namespace zkcauses
