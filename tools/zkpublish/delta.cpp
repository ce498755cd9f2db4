/*
 * Makes patches between two versions of a file and reads a file out of a RAR archive. The two
 * functions share no state: the bytes readArchiveEntry delivers can serve as either input of
 * makePatch. Both return false with a text in *error when a step fails, and the library handles
 * are held by unique_ptr, so every early return frees them.
 */
#include "delta.h"

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace zkpublish {

bool makePatch(const std::vector<char>& base, const std::vector<char>& target,
               std::vector<char>* patch, std::string* error, int level) {
    // The deleter may run on any return below; unique_ptr doesn't call it for a null pointer, so
    // the failed creation needs no cleanup.
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context) {
        *error = "zstd cannot be set up";
        return false;
    }
    // A window that reaches from the end of the new file back into the whole previous one.
    const size_t span = std::max(base.size(), target.size());
    // Picks the first power of two that holds the larger file, then doubles it so that the window
    // covers both files together. For a span of 1,000,000 bytes the loop stops at 20 (1,048,576)
    // and the result is 21, a window of 2 MiB. The cap of 30 limits the window to 1 GiB, whatever
    // the span.
    int windowLog = 10;  // zstd's smallest window
    while (windowLog < 30 && (size_t(1) << windowLog) < span)
        ++windowLog;
    ++windowLog;
    windowLog = std::min(windowLog, 30);
    // Each setting is applied only if the ones before it succeeded, so r keeps the first error for
    // the single check below.
    size_t r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLog);
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    // The prefix is referenced, not copied, and counts for the next frame only: base must stay
    // unchanged until ZSTD_compress2 returns, and a decoder needs the same bytes as its prefix.
    if (!ZSTD_isError(r))
        r = ZSTD_CCtx_refPrefix(context.get(), base.data(), base.size());
    if (ZSTD_isError(r)) {
        *error = std::string("zstd: ") + ZSTD_getErrorName(r);
        return false;
    }
    // Room for the worst case, so that incompressible input still fits; the resize after
    // compression cuts it to the r bytes really written.
    patch->resize(ZSTD_compressBound(target.size()));
    r = ZSTD_compress2(context.get(), patch->data(), patch->size(), target.data(), target.size());
    if (ZSTD_isError(r)) {
        *error = std::string("zstd: ") + ZSTD_getErrorName(r);
        return false;
    }
    patch->resize(r);
    return true;
}

bool readArchiveEntry(const std::string& path, std::vector<char>* data, std::string* error) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                                archive_read_free);
    if (!a) {
        *error = "libarchive cannot be set up";
        return false;
    }
    // Only the two RAR readers are enabled, so an archive of another format is refused.
    archive_read_support_format_rar(a.get());
    archive_read_support_format_rar5(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
        *error = path + ": " + archive_error_string(a.get());
        return false;
    }
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        // Directories, links and other special entries are passed over; reading the next header
        // also skips their data.
        if (archive_entry_filetype(entry) != AE_IFREG)
            continue;
        // The caller's data is untouched until a regular entry turns up. After a read error it
        // holds the part read so far.
        data->clear();
        char buffer[1 << 16];
        while (true) {
            const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
            if (n < 0) {
                *error = path + ": " + archive_error_string(a.get());
                return false;
            }
            // Zero marks the end of this entry, so an empty file succeeds with empty data, and
            // later entries are never looked at.
            if (n == 0)
                return true;
            data->insert(data->end(), buffer, buffer + n);
        }
    }
    *error = path + ": no file in it";
    return false;
}

}  // namespace zkpublish
