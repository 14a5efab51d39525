# Writes a C++ source holding the bytes of INPUT as the function NAME,
# returning a std::string_view.  cmake -DINPUT=... -DOUTPUT=... -DNAME=ns::fn -P embed_bytes.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${NAME}")
set(namespace "${CMAKE_MATCH_1}")
set(function "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} at build time.\n#include <string_view>\nnamespace {\nalignas(16) constexpr unsigned char kBytes[${size}] = {\n${bytes}\n};\n}  // namespace\nnamespace ${namespace} {\nstd::string_view ${function}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }\n}  // namespace ${namespace}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
