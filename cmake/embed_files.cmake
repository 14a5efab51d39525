# Embeds files in a program as a generated C++ table of (path, bytes):
#
#   kestrove_embed_files(<target> FUNCTION <qualified::name>
#                        FILES <path-in-table>=<source file> ...)
#
# adds to <target> a source defining
#   std::span<const platform::EmbeddedFile> <qualified::name>();
# (declare it in a header of the target's own). The table is rebuilt when a
# source file changes; the bytes are the files as they stand, unprocessed.
set(KESTROVE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_generate.cmake)

function(kestrove_embed_files target)
  cmake_parse_arguments(E "" "FUNCTION" "FILES" ${ARGN})
  string(MAKE_C_IDENTIFIER "${E_FUNCTION}" stem)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  set(entries "")
  set(sources "")
  foreach(entry IN LISTS E_FILES)
    string(FIND "${entry}" "=" split)
    string(SUBSTRING "${entry}" 0 ${split} name)
    math(EXPR rest "${split} + 1")
    string(SUBSTRING "${entry}" ${rest} -1 source)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND entries "${name}=${source}")
    list(APPEND sources "${source}")
  endforeach()
  string(REPLACE ";" "|" packed "${entries}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${E_FUNCTION} "-DENTRIES=${packed}"
            -P ${KESTROVE_EMBED_SCRIPT}
    DEPENDS ${sources} ${KESTROVE_EMBED_SCRIPT}
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
