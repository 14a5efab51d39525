#pragma once
// The trusted mirrors that stand in for official sources: the rewrite of
// metadata URLs and the candidate list of a file URL, tried in that order.

#include <string>
#include <string_view>
#include <vector>

namespace net {

// The metadata candidates of `url`: its mirror rewrite first, when it has
// one, then the URL itself.
std::vector<std::string> metadata_candidates(std::string_view url);

// The file candidates of `url`: with an expected SHA-1, the mirror URLs of
// its official prefix and the official URL in table order; otherwise, or for
// any other URL, the URL alone. Adjacent duplicates are dropped.
std::vector<std::string> file_candidates(std::string_view url, bool has_sha1);

// True when `url` lies under one of the three trusted mirrors.
bool on_trusted_mirror(std::string_view url);

}  // namespace net
