set(SKYVANE_WARNINGS -Wall -Wextra)

# One static library per folder; sources are the folder's .cpp files.
function(skyvane_library name)
  cmake_parse_arguments(ARG "" "" "LINK;PRIVATE_LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()  # folder not started yet
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${SKYVANE_WARNINGS}>)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
endfunction()

# FlatBuffers 2.0.8 has no generate function: one flatc run per schema.
# Headers land in <build>/generated/<dir>/ so includes read "records/schemas/x_generated.h".
function(skyvane_flatbuffers target)
  set(outs)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(schema ${ARGN})
    get_filename_component(abs ${schema} ABSOLUTE)
    get_filename_component(base ${schema} NAME_WE)
    get_filename_component(sdir ${abs} DIRECTORY)
    file(RELATIVE_PATH srel ${PROJECT_SOURCE_DIR} ${sdir})
    set(outdir ${PROJECT_BINARY_DIR}/generated/${srel})
    set(out ${outdir}/${base}_generated.h)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
      COMMAND flatbuffers::flatc --cpp --scoped-enums --no-warnings -I ${PROJECT_SOURCE_DIR} -o ${outdir} ${abs}
      DEPENDS ${abs} flatbuffers::flatc
      COMMENT "flatc ${base}.fbs")
    list(APPEND outs ${out})
  endforeach()
  add_custom_target(${target}_fbs DEPENDS ${outs})
  add_dependencies(${target} ${target}_fbs)
  target_sources(${target} PRIVATE ${outs})
endfunction()

# One GoogleTest executable per library: tests/<dir>/*.cpp.
function(skyvane_test name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${SKYVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} skyvane_test_support GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "SKYVANE_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
endfunction()
