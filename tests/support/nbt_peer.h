#pragma once
// The independent NBT implementation the save-format tests check against:
// prismarine-nbt under Node, installed by scripts/setup.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Runs `node peer.js ARGS...`; its standard output, or nothing when it failed.
std::optional<std::string> nbt_peer(const std::vector<std::string>& arguments);

// A sample file the package ships, such as "bigtest.nbt".
std::filesystem::path nbt_peer_sample(std::string_view name);

}  // namespace test_support
