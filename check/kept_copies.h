#pragma once
// What a check keeps of the update center between checks, in the update working directory:
//
// - the copies of the center's files that the last completed check used ("center.kept"): for the
//   version list ("simpleversion", 0.rar), its signature ("simpleversion.minisig", 0.rar.minisig)
//   and the registry ("registry", 1.rar), the URL it came from, its SHA-256 and the validators
//   of the answer (ETag, Last-Modified), which the next check sends back (If-None-Match,
//   If-Modified-Since). On a 304 the kept file is used, once its SHA-256 is found again; and
//   which archive the extracted "simpleversion" file and "registry" directory came from
//   ("extracted simpleversion", "extracted registry": the archive's SHA-256, and the
//   fingerprint() of the extracted files in the URL's place), so that an archive answered 304
//   is not extracted again while its extraction is there as it was made.
// - the times before which servers asked not to be contacted (Retry-After), in
//   zko::kRetryAfterFileName (host/update_service_api.h).
//
// A record that is missing or unreadable is empty: the check then fetches everything whole, as
// one that kept nothing. Main thread only.

#include <cstdint>
#include <map>
#include <string>

class KeptCopies {
public:
    static constexpr const char* kFileName = "center.kept";

    struct Copy {
        std::string url;
        std::string sha256;  // hex, of the kept file
        std::string entityTag;
        std::string lastModified;
    };

    // Reads the record of `workingDirectory` (replacing what was held).
    void load(const std::string& workingDirectory);
    // Writes it atomically. False, with the reason in `error`, when it cannot be written.
    bool save(const std::string& workingDirectory, std::string* error) const;

    // The copy kept of `file` when it came from `url` (any URL when `url` is empty).
    const Copy* find(const std::string& file, const std::string& url = std::string()) const;
    void put(const std::string& file, Copy copy);
    void drop(const std::string& file);

    // True when the file at `path` has the SHA-256 `sha256` (hex): a kept copy that is still
    // the one recorded.
    static bool holds(const std::string& path, const std::string& sha256);
    // What an extracted result is on disk: a digest of the name, size and modification time of
    // every entry below `path` (the file itself when it is one), in name order; empty when
    // there is nothing at `path`. An extraction is taken as still in place only while this
    // is what it was right after the extraction (kept in the "url" field of its entry).
    static std::string fingerprint(const std::string& path);

private:
    std::map<std::string, Copy> copies_;
};

// The Retry-After times, by server (the entry's version-list URL).
class RetryTimes {
public:
    // The most a server may ask a check to wait: a longer Retry-After counts as this long.
    static constexpr int64_t kMaxDelaySeconds = 24 * 60 * 60;

    // Reads the file of `workingDirectory`, dropping the times that have passed by `now`.
    void load(const std::string& workingDirectory, int64_t now);
    bool save(const std::string& workingDirectory, std::string* error) const;

    // The time (seconds since the epoch) before which `url` is not to be contacted; 0 for none.
    int64_t until(const std::string& url) const;
    void set(const std::string& url, int64_t time) { times_[url] = time; }
    // True when an entry was removed.
    bool clear(const std::string& url) { return times_.erase(url) != 0; }
    bool empty() const { return times_.empty(); }

private:
    std::map<std::string, int64_t> times_;
};
