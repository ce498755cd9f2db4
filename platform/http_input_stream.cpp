#include "platform/http_input_stream.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#endif
#include <wx/url.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "zko/strings.h"

namespace zkplatform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
// Body bytes of an answer that is not taken (a redirect, an error page) read at most before the
// connection is given up instead of kept.
constexpr size_t kMaxDiscardedBytes = 64 * 1024;
// libcurl's receive buffer: fewer, larger deliveries on fast links.
constexpr long kReceiveBufferBytes = 128 * 1024;

std::string lowercase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Anything of a URL that is not plain visible ASCII is sent percent-encoded, so no part of it
// can break the request.
std::string safeUrl(const std::string& url) {
    // A percent sign is visible ASCII and passes unchanged, so an address that is already encoded
    // is not encoded twice. A space, 0x20, becomes %20: the high half of the byte picks 2 and the
    // low half 0.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (c > 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A text from the server, fit for a log line.
std::string printable(const std::string& text, size_t most) {
    // The cut comes first, so `most` bounds the result as well; control characters, line breaks
    // among them, become question marks and cannot start a new log line.
    std::string shown = text.substr(0, most);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return shown;
}

// The parts of a URL the stream needs; ok false when libcurl cannot parse it.
struct UrlParts {
    bool ok = false;
    std::string scheme;  // lower case
    std::string host;    // without the brackets of an IPv6 address
    std::string port;    // the scheme's default when the URL has none
};

// `defaultScheme` acts only as a switch: when it is given, a text without a scheme, such as
// "proxyhost:3128", is accepted and libcurl guesses one. Schemes that libcurl does not support
// parse too, so callers check the scheme where it matters.
UrlParts parseUrl(const std::string& url, const char* defaultScheme = nullptr) {
    UrlParts parts;
    CURLU* handle = curl_url();
    if (!handle)
        return parts;
    unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    if (defaultScheme)
        flags |= CURLU_GUESS_SCHEME;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            parts.ok = true;
            parts.scheme = lowercase(scheme);
            parts.host = host;
            // libcurl returns an IPv6 host in brackets; "[::1]" becomes "::1".
            if (parts.host.size() > 1 && parts.host.front() == '[' && parts.host.back() == ']')
                parts.host = parts.host.substr(1, parts.host.size() - 2);
            if (curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
                parts.port = port;
            else
                parts.port = "1080";  // libcurl's default proxy port
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return parts;
}

// `reference` (a Location header) resolved against `base`, as RFC 3986 resolves a relative
// reference; what is not a URL at all comes back as it is (and fails as one).
std::string resolvedReference(const std::string& base, const std::string& reference) {
    std::string resolved = reference;
    CURLU* handle = curl_url();
    if (!handle)
        return resolved;
    char* url = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &url, 0) == CURLUE_OK)
        resolved = url;
    curl_free(url);
    curl_url_cleanup(handle);
    return resolved;
}

const char* environment(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    if (!value || !*value)
        value = std::getenv(upper);
    return value && *value ? value : nullptr;
}

// True when `host` is one of the no_proxy list's names or below one of its domains ("*": all).
bool exemptFromProxy(const std::string& host) {
    const char* list = environment("no_proxy", "NO_PROXY");
    if (!list)
        return false;
    const std::string name = lowercase(host);
    std::string entries(list);
    size_t start = 0;
    // `start` ends up one past the text after the last entry, which stops the loop. Blanks
    // separate entries as commas do, so ", " yields an empty entry that is skipped.
    while (start <= entries.size()) {
        size_t end = entries.find_first_of(", ", start);
        if (end == std::string::npos)
            end = entries.size();
        std::string entry = lowercase(trimmed(entries.substr(start, end - start)));
        start = end + 1;
        if (entry == "*")
            return true;
        if (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (entry.empty())
            continue;
        // The character before the matching tail must be a dot. With the entry "lan", "box.lan"
        // matches, since index 7 - 3 - 1 = 3 holds the dot, while "wlan" does not.
        if (name == entry || (name.size() > entry.size() &&
                              name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                              name[name.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

// True when the TLS session of the easy handle's connection is one in which the server asked
// for a client certificate (defined below).
bool sessionAskedForCertificate(CURL* easy);

}  // namespace

// One libcurl share. libcurl guards each kind of shared data with the lock functions given here;
// nothing else of the stream locks. Each stream holds a reference from its construction on, and
// cleans up its easy handle before it lets go, so the share is never cleaned up while a handle
// uses it. It is never reached through a static: a module's statics go at its unload before the
// service whose download threads use them has stopped those threads.
class HttpConnectionCache {
public:
    HttpConnectionCache() {
        // Thread-safe in libcurl 7.84 and later; counted, so each cache holds libcurl's set-up
        // until it goes.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        if (!share_)
            return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpConnectionCache::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpConnectionCache::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    // When the last holder has let go of it.
    ~HttpConnectionCache() {
        if (share_)
            curl_share_cleanup(share_);
        curl_global_cleanup();
    }
    HttpConnectionCache(const HttpConnectionCache&) = delete;
    HttpConnectionCache& operator=(const HttpConnectionCache&) = delete;
    CURLSH* share() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HttpConnectionCache*>(user)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<HttpConnectionCache*>(user)->mutexes_[index(data)].unlock();
    }
    static size_t index(curl_lock_data data) {
        const auto i = static_cast<size_t>(data);
        return i < kKinds ? i : 0;
    }

    static constexpr size_t kKinds = CURL_LOCK_DATA_LAST;
    CURLSH* share_ = nullptr;
    std::mutex mutexes_[kKinds];
};

std::shared_ptr<HttpConnectionCache> makeHttpConnectionCache() {
    return std::make_shared<HttpConnectionCache>();
}

// The libcurl side of one stream: one easy handle in a multi handle of its own, driven by the
// reading thread; the callbacks run on that thread inside curl_multi_perform.
struct HttpInputStream::Transfer {
    std::shared_ptr<HttpConnectionCache> cache;  // released after the easy handle
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool added = false;

    // The current hop.
    std::string url;
    UrlParts target;
    std::string proxy;  // empty when the hop goes direct
    UrlParts proxyParts;
    // Not reset between hops, unlike the fields of the answer, so that it counts the redirects of
    // the whole stream.
    int hops = 0;
    // Whether this hop sent a Range header. Only then can a 206 be accepted or a 416 be answered
    // with a new request for the whole file.
    bool rangeAsked = false;

    // Filled by the callbacks.
    std::string statusLine;
    int status = 0;
    bool headersDone = false;  // the final (non-1xx) answer's headers are in
    bool connected = false;    // a connection was established or reused for the request
    bool discardBody = false;
    size_t discarded = 0;
    std::string contentRange;
    std::string etag;
    std::string lastModified;
    std::string retryAfter;
    std::string location;
    // Marks of an answer a proxy made itself (a plain-http request through a proxy): a proxy
    // that forwards an answer adds a Via header to it.
    bool via = false;
    bool proxyError = false;  // Proxy-Status naming an error, or squid's X-Squid-Error
    // The server asked for a client certificate in this hop's TLS handshake.
    bool certificateAsked = false;
    std::string body;  // bytes not handed out yet
    size_t bodyOffset = 0;
    // While a read waits for data: the reader's buffer, filled first (saves a copy).
    char* direct = nullptr;
    size_t directRoom = 0;
    size_t directFilled = 0;
    Clock::time_point lastActivity;
    // The lowest speed: the bytes of the hop's answer that arrived, the time the reading thread
    // waited for them (time spent elsewhere, writing what arrived, is no fault of the server),
    // and samples of both, about one a second, reaching back one window.
    int64_t arrived = 0;
    Clock::duration waited{};
    std::deque<std::pair<Clock::duration, int64_t>> samples;

    bool done = false;
    CURLcode result = CURLE_OK;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t length = size * count;
        t->lastActivity = Clock::now();
        t->arrived += static_cast<int64_t>(length);
        const std::string line(data, length);
        if (line.compare(0, 5, "HTTP/") == 0) {
            // A new answer (after a 1xx one): its headers replace what came before.
            t->statusLine = trimmed(line);
            const size_t space = t->statusLine.find(' ');
            t->status = space == std::string::npos
                            ? 0
                            : std::atoi(t->statusLine.substr(space + 1, 3).c_str());
            t->headersDone = false;
            t->contentRange.clear();
            t->etag.clear();
            t->lastModified.clear();
            t->retryAfter.clear();
            t->location.clear();
            t->via = false;
            t->proxyError = false;
            return length;
        }
        if (trimmed(line).empty()) {
            if (t->status >= 200) {
                t->headersDone = true;
                t->discardBody = t->status < 200 || t->status > 299;
                // While the connection is there: a refusal may close it within this read.
                if (t->status >= 400 && t->target.scheme == "https" && !t->certificateAsked)
                    t->certificateAsked = sessionAskedForCertificate(t->easy);
            }
            return length;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return length;
        const std::string name = lowercase(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "content-range")
            t->contentRange = value;
        else if (name == "etag")
            t->etag = value;
        else if (name == "last-modified")
            t->lastModified = value;
        else if (name == "retry-after")
            t->retryAfter = value;
        else if (name == "location")
            t->location = value;
        else if (name == "via")
            t->via = true;
        else if (name == "x-squid-error" ||
                 (name == "proxy-status" && lowercase(value).find("error=") != std::string::npos))
            t->proxyError = true;
        return length;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t length = size * count;
        t->lastActivity = Clock::now();
        t->arrived += static_cast<int64_t>(length);
        if (t->discardBody) {
            t->discarded += length;
            return t->discarded > kMaxDiscardedBytes ? 0 : length;
        }
        size_t taken = 0;
        if (t->direct && t->directFilled < t->directRoom) {
            taken = std::min(length, t->directRoom - t->directFilled);
            std::memcpy(t->direct + t->directFilled, data, taken);
            t->directFilled += taken;
        }
        if (taken < length) {
            if (t->bodyOffset == t->body.size()) {
                t->body.clear();
                t->bodyOffset = 0;
            }
            t->body.append(data + taken, length - taken);
        }
        return length;
    }

    // Called when the connection is ready and the request is about to be sent. Until then
    // CURLOPT_CONNECTTIMEOUT limits the wait; from here on step() does.
    static int onRequestReady(void* user, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(user);
        t->connected = true;
        t->lastActivity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    size_t buffered() const { return body.size() - bodyOffset; }

    // May be called with nothing added. An easy handle must leave its multi handle before it is
    // cleaned up or added again.
    void detach() {
        if (added)
            curl_multi_remove_handle(multi, easy);
        added = false;
    }
};

namespace {

// The transfer whose libcurl work runs on this thread: OpenSSL's callbacks of a handshake run
// inside curl_multi_perform, on the thread that drives the connection.
thread_local HttpInputStream::Transfer* performing = nullptr;

#ifdef _WIN32
// On Windows libcurl speaks TLS through the system (Schannel), which tells nothing of a request
// for a client certificate: such a server's refusal is named by libcurl's words alone.
bool tlsIsOpenSsl() {
    return false;
}

bool sessionAskedForCertificate(CURL*) {
    return false;
}

CURLcode onTlsContext(CURL*, void*, void*) {
    return CURLE_OK;
}
#else
// Marks a TLS session in which the server asked for a client certificate: a later connection
// that resumes it (libcurl's shared session cache) goes without a new request.
int certificateAskedIndex() {
    static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
char certificateAskedMark;

// OpenSSL asks for the client certificate the server requested: there is none to give.
int onCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
    if (performing)
        performing->certificateAsked = true;
    if (SSL_SESSION* session = SSL_get_session(ssl))
        SSL_SESSION_set_ex_data(session, certificateAskedIndex(), &certificateAskedMark);
    return 0;
}

CURLcode onTlsContext(CURL*, void* context, void*) {
    SSL_CTX_set_client_cert_cb(static_cast<SSL_CTX*>(context), &onCertificateRequest);
    return CURLE_OK;
}

// True when libcurl's TLS library is the OpenSSL the stream is built with.
bool tlsIsOpenSsl() {
    static const bool openSsl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
    }();
    return openSsl;
}

bool sessionAskedForCertificate(CURL* easy) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        return false;
    SSL_SESSION* session = SSL_get_session(static_cast<SSL*>(info->internals));
    return session && SSL_SESSION_get_ex_data(session, certificateAskedIndex()) != nullptr;
}

#endif

}  // namespace

HttpInputStream::HttpInputStream(int timeoutSeconds, int64_t maxBodyBytes)
    : HttpInputStream(
          [timeoutSeconds] {
              HttpSettings settings;
              settings.timeoutSeconds = timeoutSeconds;
              return settings;
          }(),
          maxBodyBytes) {}

HttpInputStream::HttpInputStream(const HttpSettings& settings, int64_t maxBodyBytes)
    : timeoutSeconds_(settings.timeoutSeconds > 0 ? settings.timeoutSeconds : 30),
      maxBodyBytes_(maxBodyBytes > 0 ? maxBodyBytes : 0),
      caFile_(settings.caFile),
      proxySetting_(settings.proxy),
      reuseConnections_(settings.reuseConnections),
      lowSpeedBytes_(settings.lowSpeedSeconds > 0 && settings.lowSpeedBytesPerSecond > 0
                         ? settings.lowSpeedBytesPerSecond
                         : 0),
      lowSpeedSeconds_(settings.lowSpeedSeconds),
      transfer_(new Transfer) {
    transfer_->cache = settings.connections ? settings.connections : makeHttpConnectionCache();
    transfer_->multi = curl_multi_init();
    transfer_->easy = curl_easy_init();
}

HttpInputStream::~HttpInputStream() {
    // The order matters: out of the multi handle, then the easy handle, then the multi handle, and
    // last the header list, which the easy handle refers to without a copy.
    transfer_->detach();
    if (transfer_->easy)
        curl_easy_cleanup(transfer_->easy);
    if (transfer_->multi)
        curl_multi_cleanup(transfer_->multi);
    curl_slist_free_all(transfer_->headers);
}

// A range is asked for only with a validator, since without one the server could not tell that the
// file has changed and the new bytes might continue an old copy. Otherwise both values are cleared
// and the whole file is requested.
void HttpInputStream::requestRest(int64_t offset, const std::string& validator) {
    rangeOffset_ = offset > 0 && !validator.empty() ? offset : 0;
    rangeValidator_ = rangeOffset_ > 0 ? validator : std::string();
}

void HttpInputStream::requestIfChanged(const std::string& entityTag,
                                       const std::string& lastModified) {
    // Header values go into the request as they are: nothing that would end a header line.
    auto plain = [](const std::string& value) {
        return value.find_first_of("\r\n") == std::string::npos ? value : std::string();
    };
    ifNoneMatch_ = plain(entityTag);
    ifModifiedSince_ = plain(lastModified);
}

// Can be called from another thread: the flag is stored first and the poll woken second, so the
// woken step() finds the flag set.
void HttpInputStream::interrupt() {
    interrupted_.store(true);
    if (transfer_->multi)
        curl_multi_wakeup(transfer_->multi);
}

bool HttpInputStream::mayOpen(const wxURL& url) {
    return url.GetError() == wxURL_NOERR || url.GetError() == wxURL_NOPROTO;
}

bool HttpInputStream::open(const wxURL& url) {
    m_lasterror = wxSTREAM_READ_ERROR;  // until the answer's headers have been read
    // The toolkit knows no https protocol (wxURL_NOPROTO): libcurl parses the address.
    if (!mayOpen(url))
        return fail({zkcauses::TransportCause::MalformedUrl, "malformed URL"});
    const std::string scheme = lowercase(zko::toAnsi(url.GetScheme()));
    if (scheme != "http" && scheme != "https")
        return fail(
            {zkcauses::TransportCause::UnsupportedScheme, "not an http:// or https:// URL"});
    if (!transfer_->multi || !transfer_->easy || !transfer_->cache->share())
        return fail(
            {zkcauses::TransportCause::LibraryFailure, "the HTTP library cannot be set up"});
    if (!startHop(safeUrl(zko::toAnsi(url.GetURL()))) || !pumpUntilHeaders())
        return false;
    opened_ = true;
    // A 304 has no body: the stream is at its end at once.
    m_lasterror = notModified_ ? wxSTREAM_EOF : wxSTREAM_NO_ERROR;
    return true;
}

bool HttpInputStream::startHop(const std::string& url) {
    Transfer& t = *transfer_;
    const UrlParts parts = parseUrl(url);
    if (!parts.ok || parts.host.empty())
        return fail({zkcauses::TransportCause::MalformedUrl, "malformed URL"});
    if (parts.scheme != "http" && parts.scheme != "https")
        return fail(
            {zkcauses::TransportCause::UnsupportedScheme, "not an http:// or https:// URL"});

    t.detach();
    curl_easy_reset(t.easy);
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
    t.url = url;
    t.target = parts;
    t.statusLine.clear();
    t.status = 0;
    t.headersDone = false;
    t.connected = false;
    t.discardBody = false;
    t.discarded = 0;
    t.contentRange.clear();
    t.etag.clear();
    t.lastModified.clear();
    t.retryAfter.clear();
    t.location.clear();
    t.via = false;
    t.proxyError = false;
    t.certificateAsked = false;
    t.body.clear();
    t.bodyOffset = 0;
    t.done = false;
    t.result = CURLE_OK;
    t.errorBuffer[0] = '\0';
    t.lastActivity = Clock::now();
    t.arrived = 0;
    t.waited = Clock::duration::zero();
    t.samples.clear();

    // The setting wins over the environment; no_proxy exempts hosts from either.
    t.proxy.clear();
    if (!proxySetting_.empty())
        t.proxy = proxySetting_;
    else if (const char* fromEnvironment = parts.scheme == "https"
                                               ? environment("https_proxy", "HTTPS_PROXY")
                                               : environment("http_proxy", "HTTP_PROXY"))
        t.proxy = fromEnvironment;
    else if (const char* any = environment("all_proxy", "ALL_PROXY"))
        t.proxy = any;
    if (!t.proxy.empty() && exemptFromProxy(parts.host))
        t.proxy.clear();
    t.proxyParts = t.proxy.empty() ? UrlParts() : parseUrl(t.proxy, "http");
    if (!t.proxy.empty() && !t.proxyParts.ok)
        return fail({zkcauses::TransportCause::MalformedUrl, "malformed proxy URL"});

    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, t.cache->share());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds_));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "zkupdate");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onRequestReady);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (tlsIsOpenSsl())
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
    if (!caFile_.empty()) {
        // On top of the system's store: libcurl's CA path (/etc/ssl/certs) stays in use.
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile_.c_str());
    }
    // Explicit either way, so that libcurl consults no environment of its own.
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!reuseConnections_) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    t.rangeAsked = rangeOffset_ > 0;
    if (t.rangeAsked) {
        const std::string range = std::to_string(rangeOffset_) + "-";
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by libcurl
        t.headers = curl_slist_append(t.headers, ("If-Range: " + rangeValidator_).c_str());
    }
    if (!t.rangeAsked && !ifNoneMatch_.empty())
        t.headers = curl_slist_append(t.headers, ("If-None-Match: " + ifNoneMatch_).c_str());
    if (!t.rangeAsked && !ifModifiedSince_.empty())
        t.headers =
            curl_slist_append(t.headers, ("If-Modified-Since: " + ifModifiedSince_).c_str());
    if (t.headers)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    if (curl_multi_add_handle(t.multi, e) != CURLM_OK)
        return fail({zkcauses::TransportCause::LibraryFailure,
                     "the HTTP library cannot start the request"});
    t.added = true;
    return true;
}

bool HttpInputStream::step(int waitMs, Wanted wanted) {
    Transfer& t = *transfer_;
    if (interrupted_.load())
        return fail({zkcauses::TransportCause::Interrupted, "interrupted"});
    int running = 0;
    performing = &t;
    const CURLMcode performed = curl_multi_perform(t.multi, &running);
    performing = nullptr;
    if (performed != CURLM_OK)
        return fail(
            {zkcauses::TransportCause::LibraryFailure,
             std::string("the HTTP library failed (") + curl_multi_strerror(performed) + ")"});
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == t.easy) {
            t.done = true;
            t.result = message->data.result;
        }
    }
    if (interrupted_.load())
        return fail({zkcauses::TransportCause::Interrupted, "interrupted"});
    if (!keepsLowestSpeed())
        return false;
    if (t.done || (wanted == Wanted::Headers && t.headersDone) ||
        (wanted == Wanted::Data && (t.buffered() > 0 || t.directFilled > 0)))
        return true;
    if (t.connected) {
        const auto idle = Clock::now() - t.lastActivity;
        if (idle >= std::chrono::seconds(timeoutSeconds_))
            return fail({zkcauses::TransportCause::DataTimeout,
                         "no data within " + std::to_string(timeoutSeconds_) + " s while " +
                             (t.headersDone ? "reading the body" : "waiting for the answer")});
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::seconds(timeoutSeconds_) - idle)
                                   .count();
        waitMs = static_cast<int>(std::min<long long>(waitMs, remaining + 1));
    }
    const Clock::time_point before = Clock::now();
    curl_multi_poll(t.multi, nullptr, 0, waitMs, nullptr);
    if (t.connected)
        t.waited += Clock::now() - before;
    return true;
}

bool HttpInputStream::keepsLowestSpeed() {
    Transfer& t = *transfer_;
    // From the answer's first byte on: the wait for it is the timeout's (a server may think).
    if (lowSpeedBytes_ == 0 || !t.connected || t.done || t.arrived == 0)
        return true;
    auto& samples = t.samples;
    if (samples.empty() || t.waited - samples.back().first >= std::chrono::seconds(1))
        samples.emplace_back(t.waited, t.arrived);
    // The front stays the last sample from at least a window ago.
    const Clock::duration window = std::chrono::seconds(lowSpeedSeconds_);
    while (samples.size() > 1 && t.waited - samples[1].first >= window)
        samples.pop_front();
    const Clock::duration span = t.waited - samples.front().first;
    if (span < window)
        return true;
    const double seconds = std::chrono::duration<double>(span).count();
    if (static_cast<double>(t.arrived - samples.front().second) >=
        static_cast<double>(lowSpeedBytes_) * seconds)
        return true;
    return fail(zkcauses::TransportCause::TooSlow,
                "less than " + std::to_string(lowSpeedBytes_) + " bytes per second over " +
                    std::to_string(lowSpeedSeconds_) + " s while " +
                    (t.headersDone ? "reading the body" : "waiting for the answer") +
                    " (the lowest speed, LowSpeedLimit and LowSpeedTime of network.ini)");
}

bool HttpInputStream::pumpUntilHeaders() {
    Transfer& t = *transfer_;
    while (true) {
        if (!step(1000, Wanted::Headers))
            return false;
        if (t.headersDone) {
            const int taken = takeHeaders();
            if (taken < 0)
                return false;
            if (taken > 0)
                return true;
            continue;  // the next hop runs
        }
        if (t.done)
            return fail(t.result == CURLE_OK ? zkcauses::Cause(zkcauses::ServerCause::NoValidAnswer,
                                                               "no valid answer")
                                             : transferFailure());
    }
}

int HttpInputStream::takeHeaders() {
    Transfer& t = *transfer_;
    status_ = t.status;  // the server answered, whatever comes of it
    retryAfter_ = t.retryAfter;
    entityTag_ = t.etag;
    lastModified_ = t.lastModified;
    if (t.status == 304 && !t.rangeAsked && (!ifNoneMatch_.empty() || !ifModifiedSince_.empty())) {
        // The caller's copy is current: no body follows (the answer has none by definition).
        notModified_ = true;
        contentLength_ = 0;
        entityLength_ = -1;
        bodyOffset_ = 0;
        // A 304 need not repeat the validators: the caller's stay what it asked with.
        if (entityTag_.empty())
            entityTag_ = ifNoneMatch_;
        if (lastModified_.empty())
            lastModified_ = ifModifiedSince_;
        return 1;
    }
    const bool redirect =
        t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
    // The Location header itself, resolved against the hop's URL: libcurl fills its own redirect
    // URL only once the whole answer is in, and a redirect's body may come in a later read.
    const bool unsatisfiable = t.status == 416 && t.rangeAsked;
    if ((redirect && !t.location.empty()) || unsatisfiable) {
        const std::string next = redirect ? resolvedReference(t.url, safeUrl(t.location)) : t.url;
        // The rest of the answer is read and dropped, so the connection can serve the next hop.
        while (!t.done) {
            if (!step(1000, Wanted::End))
                return -1;
        }
        if (unsatisfiable) {
            rangeOffset_ = 0;  // the whole entity, then
            rangeValidator_.clear();
            return startHop(next) ? 0 : -1;
        }
        if (++t.hops > kMaxRedirects)
            return fail(zkcauses::TransportCause::TooManyRedirects,
                        "more than " + std::to_string(kMaxRedirects) + " redirects"),
                   -1;
        const UrlParts parts = parseUrl(next);
        if (!parts.ok || (parts.scheme != "http" && parts.scheme != "https"))
            return fail(zkcauses::TransportCause::RedirectRefused,
                        "redirect to " + printable(next, 200) +
                            ", which is not an http:// or https:// URL"),
                   -1;
        if (t.target.scheme == "https" && parts.scheme == "http")
            return fail(zkcauses::TransportCause::RedirectRefused,
                        "redirect from https to http refused (" + printable(next, 200) + ")"),
                   -1;
        return startHop(next) ? 0 : -1;
    }
    if (t.status == 407 && !t.proxy.empty())
        return fail(zkcauses::TransportCause::ProxyRefused,
                    "the proxy " + t.proxyParts.host + " port " + t.proxyParts.port +
                        " refused the request: HTTP status " +
                        printable(t.statusLine.substr(t.statusLine.find(' ') + 1), 80)),
               -1;
    if (t.status < 200 || t.status > 299) {
        const size_t space = t.statusLine.find(' ');
        const std::string status =
            "HTTP status " +
            printable(space == std::string::npos ? t.statusLine : t.statusLine.substr(space + 1),
                      80);
        // A plain-http request through a proxy: the answer is the proxy's own unless the proxy
        // marks it as forwarded (docs/internals/platform.md).
        if (!t.proxy.empty() && t.target.scheme == "http" && t.status >= 400 &&
            (!t.via || t.proxyError))
            return fail(zkcauses::TransportCause::ProxyRefused,
                        "the proxy " + t.proxyParts.host + " port " + t.proxyParts.port +
                            (t.status < 500 ? " refused the request: " : " failed the request: ") +
                            status),
                   -1;
        if (t.target.scheme == "https" && t.status >= 400 && t.status < 500 && t.certificateAsked)
            return fail(zkcauses::TransportCause::ClientCertificateAsked,
                        "the server " + t.target.host + " port " + t.target.port +
                            " asked for a client certificate, which the downloads do not send: " +
                            status),
                   -1;
        return fail(zkcauses::ServerCause::HttpStatus, status), -1;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
    contentLength_ = length >= 0 ? static_cast<int64_t>(length) : -1;
    bodyOffset_ = 0;
    entityLength_ = contentLength_;
    if (t.status == 206) {
        // Only the rest that was asked for continues the caller's bytes: "bytes FROM-TO/TOTAL".
        long long from = -1;
        long long to = -1;
        char total[32] = {};
        if (!t.rangeAsked ||
            std::sscanf(t.contentRange.c_str(), "bytes %lld-%lld/%31s", &from, &to, total) != 3 ||
            from != rangeOffset_ || to < from)
            return fail(zkcauses::ServerCause::PartialAnswerMismatch,
                        "a partial answer that does not continue the file (Content-Range: " +
                            printable(t.contentRange, 80) + ")"),
                   -1;
        bodyOffset_ = from;
        entityLength_ = std::strcmp(total, "*") == 0 ? -1 : std::atoll(total);
        if (entityLength_ >= 0 && entityLength_ != to + 1)
            return fail(zkcauses::ServerCause::PartialAnswerMismatch,
                        "a partial answer that does not reach the end of the file "
                        "(Content-Range: " +
                            printable(t.contentRange, 80) + ")"),
                   -1;
    }
    if (!t.etag.empty() && t.etag.compare(0, 2, "W/") != 0)
        validator_ = t.etag;
    else
        validator_ = t.lastModified;
    return 1;
}

zkcauses::Cause HttpInputStream::transferFailure() const {
    const Transfer& t = *transfer_;
    zkcauses::Cause cause = transferResult();
    // A server that asked for a client certificate and ended the connection before its answer:
    // TLS 1.3 names the reason in its alert ("certificate required"); TLS 1.2 ends the handshake
    // with a plain failure, after the request this stream has seen.
    long connectCode = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const bool certificateAsked =
        t.certificateAsked || std::strstr(t.errorBuffer, "alert certificate required") != nullptr;
    if (certificateAsked && connectCode < 300 && !t.headersDone &&
        (t.result == CURLE_SSL_CONNECT_ERROR || t.result == CURLE_RECV_ERROR ||
         t.result == CURLE_SEND_ERROR || t.result == CURLE_GOT_NOTHING)) {
        zkcauses::Cause asked(zkcauses::TransportCause::ClientCertificateAsked,
                              "the server " + t.target.host + " port " + t.target.port +
                                  " asked for a client certificate, which the downloads do not "
                                  "send: " +
                                  cause.words);
        asked.curlCode = cause.curlCode;
        asked.osError = cause.osError;
        return asked;
    }
    return cause;
}

zkcauses::Cause HttpInputStream::transferResult() const {
    const Transfer& t = *transfer_;
    long osError = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osError);
    zkcauses::Cause cause = describeResult(static_cast<int>(osError));
    cause.curlCode = static_cast<long>(t.result);
    cause.osError = static_cast<int>(osError);
    return cause;
}

zkcauses::Cause HttpInputStream::describeResult(int osError) const {
    using zkcauses::TransportCause;
    const Transfer& t = *transfer_;
    long connectCode = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const std::string detail =
        t.errorBuffer[0] ? std::string(t.errorBuffer) : std::string(curl_easy_strerror(t.result));
    const bool viaProxy = !t.proxy.empty();
    const std::string server = t.target.host + " port " + t.target.port;
    const std::string proxy =
        viaProxy ? "proxy " + t.proxyParts.host + " port " + t.proxyParts.port : std::string();
    // Where the connection goes first: the proxy when there is one.
    const std::string peer = viaProxy ? proxy : server;
    const std::string osWords = osError ? std::string(std::strerror(osError)) : std::string();
    switch (t.result) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return {TransportCause::NameNotResolved, "name " + t.target.host + " not resolved"};
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {TransportCause::ProxyNameNotResolved,
                    "proxy name " + t.proxyParts.host + " not resolved"};
        case CURLE_COULDNT_CONNECT:
            if (osError == ECONNREFUSED)
                return {TransportCause::ConnectionRefused, "connection refused by " + peer};
            return {TransportCause::ConnectFailed,
                    "cannot connect to " + peer + (osError ? " (" + osWords + ")" : std::string())};
        case CURLE_OPERATION_TIMEDOUT:
            if (!t.connected)
                return {TransportCause::ConnectTimeout, "no connection to " + peer + " within " +
                                                            std::to_string(timeoutSeconds_) + " s"};
            return {TransportCause::DataTimeout,
                    "no data within " + std::to_string(timeoutSeconds_) + " s"};
        case CURLE_PEER_FAILED_VERIFICATION:
            return {TransportCause::TlsVerification,
                    "TLS verification of " + (viaProxy && connectCode == 0 ? proxy : server) +
                        " failed (" + detail + ")"};
        case CURLE_SSL_CACERT_BADFILE:
            return {TransportCause::CaFileUnusable,
                    "the CA file " + caFile_ + " cannot be used (" + detail + ")"};
        case CURLE_SSL_CONNECT_ERROR:
            return {TransportCause::TlsHandshake,
                    "TLS handshake with " + server + " failed (" + detail + ")"};
        case CURLE_PARTIAL_FILE:
            return {TransportCause::BodyCutShort,
                    "the body was cut short after " + std::to_string(received_) +
                        (contentLength_ >= 0 ? " of " + std::to_string(contentLength_)
                                             : std::string()) +
                        " bytes"};
        case CURLE_GOT_NOTHING:
            return {TransportCause::NoAnswer, "the server closed the connection without an answer"};
        case CURLE_SEND_ERROR:
            return {TransportCause::SendFailed,
                    "sending the request failed (" + (osError ? osWords : detail) + ")"};
        case CURLE_RECV_ERROR:
            if (viaProxy && connectCode >= 300)
                return {TransportCause::ProxyRefused,
                        "the " + proxy + " refused the connection to " + server + ": HTTP status " +
                            std::to_string(connectCode)};
            return {TransportCause::ReceiveFailed,
                    std::string(t.headersDone ? "reading the body" : "waiting for the answer") +
                        " failed (" + (osError ? osWords : detail) + ")"};
        case CURLE_WEIRD_SERVER_REPLY:
            return {TransportCause::NotHttp, "not an HTTP answer (" + detail + ")"};
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {TransportCause::UnsupportedScheme, "not an http:// or https:// URL"};
        case CURLE_URL_MALFORMAT:
            return {TransportCause::MalformedUrl, "malformed URL"};
        default:
            if (viaProxy && connectCode >= 300)
                return {TransportCause::ProxyRefused,
                        "the " + proxy + " refused the connection to " + server + ": HTTP status " +
                            std::to_string(connectCode)};
            return {TransportCause::Other, detail};
    }
}

bool HttpInputStream::CanRead() const {
    if (interrupted_.load() || !transfer_)
        return false;
    // A finished transfer counts as readable because the next read returns at once, with the end
    // or the error.
    return transfer_->buffered() > 0 || transfer_->done;
}

bool HttpInputStream::admitBody(size_t count) {
    received_ += static_cast<int64_t>(count);
    if (maxBodyBytes_ > 0 && received_ > maxBodyBytes_) {
        overLimit_ = true;
        m_lasterror = wxSTREAM_READ_ERROR;
        return fail(
            zkcauses::ServerCause::BodyTooLong,
            "the body is longer than the limit of " + std::to_string(maxBodyBytes_) + " bytes");
    }
    return true;
}

bool HttpInputStream::pumpUntilData(char* direct, size_t room) {
    Transfer& t = *transfer_;
    t.direct = direct;
    t.directRoom = room;
    t.directFilled = 0;
    bool ok = true;
    while (ok && t.buffered() == 0 && t.directFilled == 0 && !t.done)
        ok = step(1000, Wanted::Data);
    // The pointer is the reader's buffer and serves only this one read, so it is withdrawn before
    // returning; a later callback must not write to it.
    t.direct = nullptr;
    t.directRoom = 0;
    return ok;
}

size_t HttpInputStream::OnSysRead(void* buffer, size_t size) {
    Transfer& t = *transfer_;
    if (interrupted_.load() || overLimit_ || !opened_) {
        if (interrupted_.load())
            fail({zkcauses::TransportCause::Interrupted, "interrupted"});
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
    }
    if (maxBodyBytes_ > 0 && contentLength_ > maxBodyBytes_) {
        overLimit_ = true;  // announced too long: nothing of it is read
        fail(zkcauses::ServerCause::BodyTooLong,
             "the body is longer than the limit of " + std::to_string(maxBodyBytes_) + " bytes");
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
    }
    size_t limit = size;
    if (maxBodyBytes_ > 0) {
        // At most one byte past the cap, which shows that the body is longer.
        const int64_t room = maxBodyBytes_ - received_ + 1;
        limit = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(limit)));
    }
    if (t.buffered() == 0 && !t.done) {
        // The reader's buffer takes what arrives; more than fits waits in the stream's.
        if (!pumpUntilData(static_cast<char*>(buffer), limit)) {
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
        if (t.directFilled > 0) {
            const size_t n = t.directFilled;
            t.directFilled = 0;
            return admitBody(n) ? n : 0;
        }
    }
    if (t.buffered() == 0) {
        // The transfer is over and everything it brought has been handed out.
        if (t.result == CURLE_OK) {
            m_lasterror = wxSTREAM_EOF;
        } else {
            fail(transferFailure());
            m_lasterror = wxSTREAM_READ_ERROR;
        }
        return 0;
    }
    limit = std::min(limit, t.buffered());
    std::memcpy(buffer, t.body.data() + t.bodyOffset, limit);
    t.bodyOffset += limit;
    return admitBody(limit) ? limit : 0;
}

bool HttpInputStream::fail(zkcauses::Cause cause) {
    if (cause_.failed())
        return false;  // the first failure is the cause
    if (cause.httpStatus == 0)
        cause.httpStatus = status_;
    if (cause.curlCode == 0 && transfer_ && transfer_->done)
        cause.curlCode = static_cast<long>(transfer_->result);
    cause_ = std::move(cause);
    return false;
}

std::unique_ptr<HttpStream> makeHttpStream(const HttpSettings& settings, int64_t maxBodyBytes) {
    if (settings.streams)
        return settings.streams->make(settings, maxBodyBytes);
    return std::make_unique<HttpInputStream>(settings, maxBodyBytes);
}

int64_t retryAfterSeconds(const std::string& value, int64_t now) {
    const std::string text = trimmed(value);
    if (text.empty())
        return -1;
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // Delay-seconds; anything beyond ten digits is far past any cap a client keeps.
        return text.size() > 10 ? 9999999999LL : std::atoll(text.c_str());
    }
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == static_cast<time_t>(-1))
        return -1;
    return std::max<int64_t>(static_cast<int64_t>(when) - now, 0);
}

}  // namespace zkplatform
