# Builds the companion mod archives the core carries and writes them out as a
# C++ source file of byte arrays. Run with:
#   cmake -DSOURCE_DIR=<this folder> -DWORK_DIR=<scratch> -DOUTPUT=<file.cpp> -P build_jars.cmake
#
# One row per base game version: mod version, declared game dependency, Java floor.
set(builds
  "1.20.1|0.2.0|1.20.1|>=17"
  "1.20.4|0.2.0|1.20.4|>=17"
  "1.21.1|0.1.0|~1.21.1|>=21"
  "1.21.4|0.2.0|1.21.4|>=21")

set(arrays "")
set(rows "")
set(index 0)
foreach(build IN LISTS builds)
  string(REPLACE "|" ";" fields "${build}")
  list(GET fields 0 BASE_VERSION)
  list(GET fields 1 MOD_VERSION)
  list(GET fields 2 GAME_DEPENDENCY)
  list(GET fields 3 JAVA_FLOOR)

  set(stage "${WORK_DIR}/${BASE_VERSION}")
  file(REMOVE_RECURSE "${stage}")
  file(MAKE_DIRECTORY "${stage}/assets/vantlock_game/lang")
  configure_file("${SOURCE_DIR}/fabric.mod.json.in" "${stage}/fabric.mod.json" @ONLY)
  file(COPY "${SOURCE_DIR}/vantlock_game.mixins.json" "${SOURCE_DIR}/Vantlock_game-refmap.json"
            "${SOURCE_DIR}/LICENSE_Vantlock_game" DESTINATION "${stage}")
  file(COPY "${SOURCE_DIR}/icon.png" DESTINATION "${stage}/assets/vantlock_game")
  file(COPY "${SOURCE_DIR}/en_us.json" "${SOURCE_DIR}/zh_cn.json"
       DESTINATION "${stage}/assets/vantlock_game/lang")

  set(jar "${WORK_DIR}/Vantlock_game-${BASE_VERSION}.jar")
  file(REMOVE "${jar}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${jar}" --format=zip --mtime=2024-01-01
            fabric.mod.json vantlock_game.mixins.json Vantlock_game-refmap.json
            LICENSE_Vantlock_game assets
    WORKING_DIRECTORY "${stage}" RESULT_VARIABLE zipped)
  if(NOT zipped EQUAL 0)
    message(FATAL_ERROR "could not pack the companion mod for ${BASE_VERSION}")
  endif()

  file(READ "${jar}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kJar${index}[${size}] = {${bytes}};\n")
  string(APPEND rows "    {\"${BASE_VERSION}\", {kJar${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from core/game/install/companion_mod.\n"
"#include \"core/game/install/companion_jars.h\"\n\n"
"namespace game::install {\nnamespace {\n${arrays}\n"
"struct Row {\n  std::string_view version;\n  std::span<const unsigned char> bytes;\n};\n"
"const Row kRows[] = {\n${rows}};\n}  // namespace\n\n"
"std::span<const unsigned char> embedded_jar(std::string_view base_version) {\n"
"  for (const Row& row : kRows)\n    if (row.version == base_version) return row.bytes;\n"
"  return {};\n}\n\n}  // namespace game::install\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
