# Embeds binary files into a target as byte arrays, with CMake alone:
#   extern const unsigned char <symbol>[];
#   extern const std::size_t <symbol>_size;
#
# Included from a CMakeLists.txt it defines skyvane_embed_file(); run with
# `cmake -P` (INPUT, OUTPUT, SYMBOL set) it writes one generated source file.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # 16 bytes a line keeps the generated file readable by tools that dislike long lines.
  set(pair "[0-9a-f][0-9a-f]")
  string(REGEX REPLACE "(${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair}${pair})"
         "\\1\n" hex "${hex}")
  string(REGEX REPLACE "(${pair})" "0x\\1," body "${hex}")
  if(size EQUAL 0)
    set(body "0x00,")  # an empty array is not valid C++; size stays 0
  endif()
  file(WRITE "${OUTPUT}"
    "// Generated from ${INPUT}; do not edit.\n"
    "#include <cstddef>\n\n"
    "extern const unsigned char ${SYMBOL}[];\n"
    "extern const std::size_t ${SYMBOL}_size;\n"
    "alignas(16) const unsigned char ${SYMBOL}[] = {\n${body}\n};\n"
    "const std::size_t ${SYMBOL}_size = ${size};\n")
  return()
endif()

set(SKYVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# skyvane_embed_file(<target> <symbol> <file>): regenerated when the file changes.
function(skyvane_embed_file target symbol input)
  get_source_file_property(generated ${input} GENERATED)
  if(NOT generated AND NOT EXISTS ${input})
    message(FATAL_ERROR "Embedded file ${input} is missing (run scripts/setup)")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${SKYVANE_EMBED_SCRIPT}
    DEPENDS ${input} ${SKYVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
