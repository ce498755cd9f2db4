#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "signing.h"
#include "zko/artifact.h"
#include "zko/component.h"

namespace zkpublish {

struct PublishOptions {
    std::string source;  // the source tree (see docs/publishing.md)
    std::string output;  // the update-center directory to write
    // URL under which `output` will be served, such as http://host/center. Empty: urls whose
    // place depends on it ("!server", absolute URLs) are refused.
    std::string centerUrl;
    // Files that replace the source tree's file of an artifact, by location.
    std::map<std::string, std::string> files;
    // Signs the version list when `signing.key` is set (simpleversion.rar.minisig).
    SigningOptions signing;
    // Without a key: publish over a signed center all the same (refused otherwise: every
    // installation that trusts its key would refuse the unsigned one).
    bool allowUnsigned = false;
    // Threads that pack the artifacts: 0 for one per processor (at most kMaxJobs), 1 for none
    // beside the caller's. The output is the same for any number.
    unsigned jobs = 0;
    // The previous publication of this center (--previous): for each artifact whose previous
    // revision it has, a patch from the previous file to the new one is published beside the
    // archive when it is at most half the archive's size (docs/publishing.md, "Delta patches").
    std::string previous;
};

// The most threads that pack artifacts.
constexpr unsigned kMaxJobs = 8;

// Builds an update-center directory from a source tree:
//   simpleversion.rar   holding "simpleversion", the id and version of every component;
//   registry.rar        holding "registry/<list>.artifactlist" and "registry/<id>.component";
//   one archive per artifact, at the path its url resolves to, holding the artifact's file under
//   the last component of its location; the artifact list gives each artifact the size and
//   SHA-256 of its archive ("Size", "SHA256");
//   simpleversion.rar.minisig when signing: the statement with the serial, the expiry and the
//   size and SHA-256 of registry.rar, signed with minisign's format.
// The files are written in the order a server should receive them: the artifacts, the registry,
// the version list, its signature.
// The same input gives the same bytes. Nothing is written unless the whole input is valid.
class Publisher {
public:
    explicit Publisher(PublishOptions options);
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Reads and checks the source tree. False when there are problems; problems() lists all of
    // them as "file: reason".
    bool load();
    // An artifact to publish, after load(): its location, its revision and the file packed.
    struct ArtifactFile {
        std::string location;
        int32_t revision = 0;
        std::string file;
    };
    // Sees each artifact's file once it is packed, in location order on the calling thread, with
    // the SHA-256 of its bytes, read in the same pass that packs it. False refuses the
    // publication.
    using FileCheck =
        std::function<bool(const ArtifactFile& file, const zktrust::Sha256Digest& digest)>;

    // Writes the update center: into a temporary directory next to the output, renamed over the
    // output at the end (an existing update center there is replaced). Temporary directories
    // that killed publications left are removed first. Call after load() succeeded. False when
    // writing failed, with a problem, or when `check` refused a file, after it has seen every
    // file (the rest are only read, not packed); the output is then unchanged.
    bool publish(const FileCheck& check = FileCheck());

    // A file that publish() writes into the new center beside the archives, so that it is
    // replaced with the center in the same rename (the record of docs/publishing.md). `content`
    // is asked for once the archives are written (the record holds what packing them read).
    void addFile(const std::string& name, std::function<std::string()> content) {
        extraFiles_.emplace_back(name, std::move(content));
    }
    void addFile(const std::string& name, const std::string& content) {
        addFile(name, [content] { return content; });
    }
    // After publish() failed: the input was at fault (`check` refused, or an artifact's file
    // could not be read), not the writing.
    bool inputFailed() const { return inputFailed_; }

    const std::vector<std::string>& problems() const { return problems_; }
    // Paths written by publish(), relative to the output, in the order written.
    const std::vector<std::string>& written() const { return written_; }

    std::vector<ArtifactFile> artifactFiles() const;

private:
    struct Published {
        zko::ref_ptr<zko::Artifact> artifact;
        // The file where the artifact was first described: the artifact list's path or a
        // component's, which the publisher keeps (one string for all the list's artifacts).
        const std::string* describedIn = nullptr;
        std::string file;        // the file to pack when --file gives one (fileOf)
        bool fileGiven = false;  // by --file
        std::string archive;     // archive path relative to the output
        long long size = 0;      // of the archive, once written
        zktrust::Sha256Digest digest{};
        zktrust::Sha256Digest fileDigest{};  // of the file packed
        // The patch from the previous publication's file, when one is published.
        struct Patch {
            int32_t baseRevision = 0;
            std::string baseSha256;  // hex
            std::string path;        // relative to the output
            long long size = 0;
            zktrust::Sha256Digest digest{};
        };
        bool patched = false;
        Patch patch;
    };
    struct Source {
        std::string path;                        // the .component file
        zko::ref_ptr<zko::Component> component;  // as described, references kept
    };

    void problem(const std::string& file, const std::string& reason);
    // The file packed for the artifact at `location`: the one --file gives, else its file in the
    // source tree.
    std::string fileOf(const std::string& location, const Published& published) const;
    void loadArtifactList(const std::string& path);
    void loadComponent(const std::string& path);
    // Records an artifact met in `file`; checks its location and url once per location.
    void addArtifact(const zko::ref_ptr<zko::Artifact>& artifact, const std::string& file);
    void checkOutput();
    // Removes the temporary directories that killed publications into `out` left beside it.
    void removeLeftovers(const std::string& out);
    bool writeExtraFiles(const std::string& directory);
    // The serial handed on to the next publication (kSerialRecordName), when there is one.
    bool writeSerialRecord(const std::string& directory);
    // Writes `content` to `path` whole; false, with the problem noted, when it could not be.
    bool writeSmallFile(const std::string& path, const std::string& content);
    bool writeCenter(const std::string& directory, const FileCheck& check);
    // What packing an artifact gave.
    struct Packed {
        bool ok = false;
        bool sourceFailed = false;  // its file could not be read
        std::string problem;        // when not ok, as problems() lists it
        zktrust::Sha256Digest fileDigest{};
    };
    // Packs the first `count` artifacts of `order` into `directory` (opened as `root`, their
    // directories made) on up to options_.jobs threads, each result into `packed` at its index.
    // Once one failed, those after it are not packed.
    void packArtifacts(int root, const std::string& directory,
                       const std::vector<std::pair<const std::string*, Published*>>& order,
                       size_t count, std::vector<Packed>& packed);
    // The patches of --previous, written into `directory` after the archives.
    bool writePatches(const std::string& directory);
    // Writes simpleversion.rar.minisig into `directory`.
    bool signCenter(const std::string& directory, long long registrySize,
                    const zktrust::Sha256Digest& registryDigest);

    PublishOptions options_;
    std::vector<std::string> problems_;
    std::vector<std::string> written_;
    std::string artifactListName_;  // file name of the artifact list
    std::string artifactListPath_;
    // The artifact list as read: its directories by id, and in document order.
    std::map<std::string, zko::ArtifactList> byDirectory_;
    std::vector<const std::pair<const std::string, zko::ArtifactList>*> directories_;
    std::map<std::string, zko::ref_ptr<zko::Artifact>> byLocation_;
    std::map<std::string, Source> components_;    // by id
    std::map<std::string, Published> artifacts_;  // by location
    // The release notes of SOURCE/notes/<id>.txt, by id.
    std::map<std::string, std::string> notes_;
    void loadNotes(const std::string& directory);
    uint64_t serial_ = 0;  // of the signed statement
    bool inputFailed_ = false;
    // Name and content, the content made once the archives are written.
    std::vector<std::pair<std::string, std::function<std::string()>>> extraFiles_;
};

// Where an artifact's url leads, relative to the center's directory (the directory of
// registry.rar), resolved as the update service resolves it. Empty with `problem` set when the
// url leads outside the center or, without a center URL, depends on where the center is served.
std::string archivePathForUrl(const std::string& url, const std::string& location,
                              const std::string& centerUrl, std::string& problem);

}  // namespace zkpublish
