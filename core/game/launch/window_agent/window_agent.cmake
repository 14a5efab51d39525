# The built-in window agent: our Java source compiled at build time, packed
# with Debian's ASM (moved under app/vantlock/internal/asm) and embedded in
# kestrove_game_launch as bytes.
find_package(Java 17 REQUIRED COMPONENTS Development)
find_file(KESTROVE_ASM_JAR asm.jar PATHS /usr/share/java NO_DEFAULT_PATH REQUIRED)
find_file(KESTROVE_ASM_COMMONS_JAR asm-commons.jar PATHS /usr/share/java NO_DEFAULT_PATH REQUIRED)
find_file(KESTROVE_ASM_TREE_JAR asm-tree.jar PATHS /usr/share/java NO_DEFAULT_PATH REQUIRED)
find_file(KESTROVE_ASM_LICENSE copyright PATHS /usr/share/doc/libasm-java NO_DEFAULT_PATH REQUIRED)

set(out ${CMAKE_CURRENT_BINARY_DIR}/window_agent)
set(agent_jar ${out}/vantlock-window-agent.jar)
set(agent_source ${CMAKE_CURRENT_LIST_DIR}/WindowAgent.java)
set(relocator_source ${CMAKE_CURRENT_LIST_DIR}/JarRelocator.java)
set(tool_path "${KESTROVE_ASM_JAR}:${KESTROVE_ASM_COMMONS_JAR}:${KESTROVE_ASM_TREE_JAR}")

add_custom_command(
  OUTPUT ${agent_jar}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}/agent-classes ${out}/tool-classes
  # The agent runs inside the game's Java, which may be as old as Java 8.
  COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn --release 8 -Xlint:-options -cp ${KESTROVE_ASM_JAR}
          -d ${out}/agent-classes ${agent_source}
  COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn -cp ${tool_path} -d ${out}/tool-classes ${relocator_source}
  COMMAND ${Java_JAVA_EXECUTABLE} -cp "${out}/tool-classes:${tool_path}" JarRelocator
          ${agent_jar} ${KESTROVE_ASM_LICENSE} ${out}/agent-classes ${KESTROVE_ASM_JAR}
  DEPENDS ${agent_source} ${relocator_source}
  COMMENT "Building the window agent jar"
  VERBATIM)

set(agent_bytes ${out}/window_agent_bytes.cpp)
add_custom_command(
  OUTPUT ${agent_bytes}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${agent_jar} -DOUTPUT=${agent_bytes} -DNAME=game::launch::jar
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake
  DEPENDS ${agent_jar} ${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake
  VERBATIM)

target_sources(kestrove_game_launch PRIVATE ${agent_bytes})
