# Libraries that only some commands use, opened by the core when one of
# their functions is first called instead of by the loader at every start.
#
# Mapping and relocating a library and everything it pulls in costs the
# loader about a third of a millisecond per library on our machines; the
# network, keychain, archive and crypto stacks alone bring some fifty, which
# was nearly all of the time between the core's start and its ready frame.
#
# For each library named, every function it exports gets a small entry point
# in the program (hidden, so no library ever binds to it) that jumps through
# a slot of its own. The slot starts empty; the first call goes to the
# library's resolver, which opens the library (once), looks the function up,
# fills the slot and continues into it with the caller's arguments untouched.
# The program is then linked with --as-needed, so the libraries whose
# functions all resolve to those entry points are no longer among the ones
# the loader opens. The entry points only exist for x86-64 ELF; elsewhere the
# libraries are linked as they always were.

set(KESTROVE_LAZY_LIBRARIES OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(KESTROVE_LAZY_LIBRARIES ON)
  # A language is enabled where the file is read, never inside a function.
  enable_language(ASM)
endif()

# kestrove_lazy_libraries(<target> <library name>...) with names as -l takes them.
function(kestrove_lazy_libraries target)
  if(NOT KESTROVE_LAZY_LIBRARIES)
    return()
  endif()
  if(NOT CMAKE_NM OR NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "lazy libraries need nm and objdump")
  endif()
  set(sources)
  foreach(name IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "${name}" id)
    find_library(KESTROVE_LAZY_${id} NAMES ${name} REQUIRED)
    set(library "${KESTROVE_LAZY_${id}}")
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${library}" OUTPUT_VARIABLE headers
                    COMMAND_ERROR_IS_FATAL ANY)
    if(NOT headers MATCHES "\n[ \t]*SONAME[ \t]+([^ \t\n]+)")
      message(FATAL_ERROR "${library} names no SONAME")
    endif()
    set(soname "${CMAKE_MATCH_1}")
    execute_process(COMMAND ${CMAKE_NM} -D --defined-only "${library}" OUTPUT_VARIABLE table
                    COMMAND_ERROR_IS_FATAL ANY)
    # Functions (T, W, i) under their default version or none; a name that
    # exists only in an older version cannot be linked against anyway.
    string(REGEX MATCHALL "[0-9a-f]+ [TWi] [A-Za-z_][A-Za-z0-9_]*(@@[^\n]*)?\n" lines "${table}")
    set(names)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[0-9a-f]+ [TWi] ([A-Za-z0-9_]+).*$" "\\1" function "${line}")
      list(APPEND names "${function}")
    endforeach()
    list(REMOVE_DUPLICATES names)
    list(SORT names)
    list(LENGTH names count)
    if(count EQUAL 0)
      message(FATAL_ERROR "${library} exports no functions")
    endif()

    set(entries "")
    set(strings "")
    set(offsets "")
    set(index 0)
    set(offset 0)
    foreach(function IN LISTS names)
      math(EXPR slot "${index} * 8")
      string(APPEND entries
        "\t.p2align 4\n\t.globl ${function}\n\t.hidden ${function}\n\t.type ${function},@function\n"
        "${function}:\n\tendbr64\n\tmovq kestrove_lazy_slots_${id}+${slot}(%rip), %r11\n"
        "\ttestq %r11, %r11\n\tjz 1f\n\tjmp *%r11\n1:\tmovl $${index}, %r11d\n"
        "\tjmp kestrove_lazy_enter_${id}\n\t.size ${function},.-${function}\n")
      string(APPEND strings "\t.asciz \"${function}\"\n")
      string(APPEND offsets "\t.long ${offset}\n")
      string(LENGTH "${function}" length)
      math(EXPR offset "${offset} + ${length} + 1")
      math(EXPR index "${index} + 1")
    endforeach()
    math(EXPR slots_size "${count} * 8")

    set(source "${CMAKE_CURRENT_BINARY_DIR}/lazy_${id}.S")
    file(WRITE "${source}.new"
"// Generated from ${library} by core/lazy_libraries.cmake.
\t.section .note.GNU-stack,\"\",@progbits
\t.text
\t.p2align 4
\t.type kestrove_lazy_enter_${id},@function
// The first call of any of the library's functions: r11 holds its index,
// the stack and the argument registers are the caller's.
kestrove_lazy_enter_${id}:
\tpushq %rbp
\tmovq %rsp, %rbp
\tpushq %rdi
\tpushq %rsi
\tpushq %rdx
\tpushq %rcx
\tpushq %r8
\tpushq %r9
\tpushq %rax
\tpushq %r10
\tsubq $128, %rsp
\tmovdqa %xmm0, 0(%rsp)
\tmovdqa %xmm1, 16(%rsp)
\tmovdqa %xmm2, 32(%rsp)
\tmovdqa %xmm3, 48(%rsp)
\tmovdqa %xmm4, 64(%rsp)
\tmovdqa %xmm5, 80(%rsp)
\tmovdqa %xmm6, 96(%rsp)
\tmovdqa %xmm7, 112(%rsp)
\tleaq kestrove_lazy_library_${id}(%rip), %rdi
\tmovl %r11d, %esi
\tcall kestrove_lazy_resolve
\tmovq %rax, %r11
\tmovdqa 0(%rsp), %xmm0
\tmovdqa 16(%rsp), %xmm1
\tmovdqa 32(%rsp), %xmm2
\tmovdqa 48(%rsp), %xmm3
\tmovdqa 64(%rsp), %xmm4
\tmovdqa 80(%rsp), %xmm5
\tmovdqa 96(%rsp), %xmm6
\tmovdqa 112(%rsp), %xmm7
\taddq $128, %rsp
\tpopq %r10
\tpopq %rax
\tpopq %r9
\tpopq %r8
\tpopq %rcx
\tpopq %rdx
\tpopq %rsi
\tpopq %rdi
\tpopq %rbp
\tjmp *%r11
\t.size kestrove_lazy_enter_${id},.-kestrove_lazy_enter_${id}

${entries}
\t.section .rodata
kestrove_lazy_soname_${id}:
\t.asciz \"${soname}\"
kestrove_lazy_names_${id}:
${strings}
\t.p2align 2
kestrove_lazy_offsets_${id}:
${offsets}
// The library as kestrove_lazy_resolve reads it (core/lazy_libraries.cpp).
\t.data
\t.p2align 3
kestrove_lazy_library_${id}:
\t.quad kestrove_lazy_soname_${id}
\t.quad kestrove_lazy_names_${id}
\t.quad kestrove_lazy_offsets_${id}
\t.quad kestrove_lazy_slots_${id}
\t.long ${count}
\t.long 0
\t.quad 0
\t.bss
\t.p2align 3
kestrove_lazy_slots_${id}:
\t.zero ${slots_size}
")
    # Rewritten only when it changed, so that a new configure does not relink.
    configure_file("${source}.new" "${source}" COPYONLY)
    list(APPEND sources "${source}")
  endforeach()
  target_sources(${target} PRIVATE ${sources} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lazy_libraries.cpp")
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  target_link_options(${target} PRIVATE -Wl,--as-needed)
endfunction()
