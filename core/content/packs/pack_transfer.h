#pragma once
// How a modpack's bytes arrive: the archive a pack link names, each file the
// manifest lists (verified by size and both digests while it streams, its
// addresses tried in turn), and the archive's entries unpacked into a folder.
// Pack downloads use a client of their own whose every redirect hop must
// stay on the pack hosts.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "core/base/result.h"
#include "core/content/packs/file_drop.h"
#include "core/content/packs/file_drop_manifest.h"
#include "core/net/http_transport.h"
#include "core/net/transfer.h"

namespace content::packs {

inline constexpr std::uint64_t kMaxLinkedPackBytes = 4'294'967'296;

Result<net::Client> pack_client();

// Downloads the archive the link file at `link.path` names into
// "downloaded.mrpack" of `folder`; answers that file's path.
boost::asio::awaitable<Result<std::filesystem::path>> fetch_address(Source link,
                                                                    std::filesystem::path folder,
                                                                    base::CancelFlag cancel);

// Downloads one pack file below `game_dir`, never replacing a file there.
// `on_bytes` hears the file's bytes as they arrive; an address tried after
// a failed one tells only what goes beyond what the failed ones told.
boost::asio::awaitable<Result<void>> fetch_file(net::Client client, std::filesystem::path game_dir,
                                                base::CancelFlag cancel, PackFile file,
                                                net::OnBytes on_bytes = {});

enum class ExtractMode {
  kPack,  // "overrides/", then "client-overrides/", each without its prefix
  kFull,  // every entry by its whole name
};

// Unpacks entries of `archive_path` into `destination`. Blocks.
Result<void> extract(const std::filesystem::path& archive_path,
                     const std::filesystem::path& destination, ExtractMode mode,
                     const base::CancelFlag& cancel);

}  // namespace content::packs
