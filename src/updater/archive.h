#pragma once
// Unpacking an update archive (a gzip-compressed tar) from memory into a
// folder, refusing whatever could land outside it.

#include <filesystem>
#include <string_view>

#include "downloads/extract.h"
#include "utils/result.h"

namespace updater {

// Unpacks folders, regular files (their permission bits, set-id bits
// dropped), symbolic links and hard links into destination, an existing
// empty folder. Refuses the whole archive (what was unpacked stays for the
// caller to remove) for an absolute name, a ".." step, an entry reached
// through a link, a link whose target lies outside destination, any other
// kind of entry, more entries or more bytes than limits allow, or a broken
// archive.
utils::Result<void> unpack_update_archive(std::string_view bytes, const std::filesystem::path& destination,
                                          const utils::downloader::ExtractLimits& limits);

}  // namespace updater
