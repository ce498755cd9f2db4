#pragma once
// The delta patches of a publication (zkpublish --previous): zstd's patch-from mode, a zstd
// frame of the new file made with the previous file as its prefix (long-distance matching and a
// window that spans both), as `zstd --patch-from=OLD NEW` makes it.

#include <string>
#include <vector>

namespace zkpublish {

// The patch that turns `base` into `target`. False with `error` when zstd fails.
bool makePatch(const std::vector<char>& base, const std::vector<char>& target,
               std::vector<char>* patch, std::string* error, int level = 3);

// The data of the first regular entry of the archive `path` (an artifact archive of an update
// center, read with libarchive). False with `error`.
bool readArchiveEntry(const std::string& path, std::vector<char>* data, std::string* error);

}  // namespace zkpublish
