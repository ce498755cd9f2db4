// Delta downloads: when the registry offers a patch for an artifact (metadata/artifact_catalog.h)
// and the installed file is the patch's base, the patch is downloaded instead of the whole
// archive and applied with zstd's patch-from mode (the installed file as the frame's prefix).
// The installed file must hash to the patch's base SHA-256 (checked on the bytes the patch is
// applied to: it is read once) and the result to the announced SHA-256 of the new file;
// otherwise, and after any other failure of the patch, the whole archive is downloaded in the
// same attempt. A patched artifact
// ends as the same file in the same place a whole download gives.

#include <sys/stat.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "metadata/installation.h"
#include "metadata/remote_component_set.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "trust/sha256.h"
#include "update/artifact_downloader.h"
#include "update/update_job.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

// Files larger than this are not patched (the base, the patch and the result are in memory).
constexpr unsigned long long kMaxPatchedBytes = 4ull << 30;

bool readWhole(const std::string& path, std::vector<char>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<unsigned long long>(size) > kMaxPatchedBytes)
        return false;
    in.seekg(0);
    out->resize(static_cast<size_t>(size));
    return size == 0 || static_cast<bool>(in.read(out->data(), size));
}

const PatchOffer* offerFor(const UpdateJob* job, const std::string& location) {
    const RemoteComponentSet* remote =
        job && job->controller ? job->controller->checkResult.get() : nullptr;
    if (!remote)
        return nullptr;
    auto found = remote->artifactPatches.find(location);
    return found == remote->artifactPatches.end() ? nullptr : &found->second;
}

}  // namespace

void ArtifactDownloader::choosePatch() {
    patchTried = true;
    patching = false;
    // Only what unpacking puts into the store: a file of the base directory is the host's.
    if (artifact->flags & zko::kArtifactInBaseDirectory)
        return;
    const PatchOffer* offer = offerFor(job, artifact->location);
    zko::ComponentRegistry* registry = componentRegistry();
    zko::Artifact* installed = registry ? registry->getArtifact(artifact->location) : nullptr;
    if (!offer || !installed || installed->revision != offer->baseRevision)
        return;
    const std::string base = installed->resolve();
    if (!installed->fileSha256.empty() &&
        installed->fileSha256 != zktrust::toHex(offer->baseSha256))
        return;  // installed from another file of that revision
    struct stat st;
    if (::stat(base.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    patching = true;
    patchUrl = offer->url;
    patchBase_ = base;
    zko::logLine(7, "Patch of ", artifact->location, " from revision ", offer->baseRevision, ": ",
                 patchUrl);
}

bool ArtifactDownloader::applyPatch(std::string* why) {
    const PatchOffer* offer = offerFor(job, artifact->location);
    if (!offer) {
        *why = "the registry no longer offers it";
        return false;
    }
    std::vector<char> base;
    std::vector<char> patch;
    if (!readWhole(patchBase_, &base)) {
        *why = "cannot read the installed file " + patchBase_;
        return false;
    }
    // The bytes the patch applies to must be its base: not changed since they were installed.
    zktrust::Sha256 baseHash;
    baseHash.update(base.data(), base.size());
    if (baseHash.finish() != offer->baseSha256) {
        *why = "the installed file " + patchBase_ +
               " is not the patch's base (changed since it was installed)";
        return false;
    }
    const std::string patchFile = zko::toAnsi(localFile);
    if (!readWhole(patchFile, &patch)) {
        *why = "cannot read the downloaded patch " + patchFile;
        return false;
    }
    const unsigned long long size = ZSTD_getFrameContentSize(patch.data(), patch.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN ||
        size > kMaxPatchedBytes) {
        *why = "the patch is no zstd frame of a known size";
        return false;
    }
    std::vector<char> result(static_cast<size_t>(size));
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, 31)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), base.data(), base.size()))) {
        *why = "zstd cannot be set up";
        return false;
    }
    const size_t made = ZSTD_decompressDCtx(context.get(), result.data(), result.size(),
                                            patch.data(), patch.size());
    if (ZSTD_isError(made) || made != result.size()) {
        *why = std::string("it cannot be applied (") +
               (ZSTD_isError(made) ? ZSTD_getErrorName(made) : "short result") + ")";
        return false;
    }
    zktrust::Sha256 hash;
    hash.update(result.data(), result.size());
    const zktrust::Sha256Digest digest = hash.finish();
    if (digest != offer->fileSha256) {
        *why = "its result's SHA-256 is " + zktrust::toHex(digest) + ", the registry announces " +
               zktrust::toHex(offer->fileSha256);
        return false;
    }
    // As unpacking does: the file is made in a staging directory of the store and put in place.
    zko::FileService* files = fileService(1);
    if (!files) {
        *why = "the host has no \"FileService\" service";
        return false;
    }
    std::string cause;
    stagingDirectory = makeStagingDirectory(files->alternateStoreDirectory(), &cause);
    if (stagingDirectory.empty()) {
        *why = cause;
        return false;
    }
    const std::string& location = artifact->location;
    const std::string staged =
        stagingDirectory + "/" + location.substr(location.find_last_of('/') + 1);
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out.write(result.data(), static_cast<std::streamsize>(result.size()));
        if (!out.flush()) {
            *why = "cannot write " + staged;
            discardStaging();
            return false;
        }
    }
    // The installed file's mode (an executable stays one).
    struct stat st;
    if (::stat(patchBase_.c_str(), &st) == 0)
        ::chmod(staged.c_str(), st.st_mode & 0777);
    patchedSha256 = zktrust::toHex(digest);
    const bool placed = placeUnpacked(why);
    patchedSha256.clear();
    return placed;
}

void ArtifactDownloader::fallBackToWholeArchive(const std::string& why) {
    zkservice::logReason("Patch of ", artifact->location, " not used: ", why,
                         "; downloading the whole archive");
    patching = false;
    setProgress(0, 0);
    startThread();
}
