# Every dependency comes from a Debian package; see scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(cxxopts REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(FlatBuffers REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(MD4C IMPORTED_TARGET md4c)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

# The small OpenCV packages ship no CMake config.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIB opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIB opencv_imgproc REQUIRED)
find_library(OPENCV_IMGCODECS_LIB opencv_imgcodecs REQUIRED)
add_library(skyvane_opencv INTERFACE)
target_include_directories(skyvane_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(skyvane_opencv INTERFACE ${OPENCV_IMGCODECS_LIB} ${OPENCV_IMGPROC_LIB} ${OPENCV_CORE_LIB})
add_library(skyvane::opencv ALIAS skyvane_opencv)

# BLAKE3 from the official C sources Debian ships with the Rust crate.
file(GLOB BLAKE3_CANDIDATES LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_CANDIDATES COMPARE NATURAL ORDER DESCENDING)
list(GET BLAKE3_CANDIDATES 0 BLAKE3_C_DIR)
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(skyvane_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(skyvane_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(skyvane_blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(skyvane_blake3 PRIVATE -w)
add_library(skyvane::blake3 ALIAS skyvane_blake3)

if(SKYVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(SKYVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Dear ImGui 1.86 as Debian ships it: one static library that already holds the
# GLFW and OpenGL 3 back-ends, the std::string helpers and the FreeType builder.
# The back-end headers are included as "imgui_impl_glfw.h" and so on.
find_package(glfw3 REQUIRED)
find_package(OpenGL REQUIRED)
find_package(Freetype REQUIRED)
find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
find_library(IMGUI_LIB imgui REQUIRED)
# Its font builders call stb_truetype and stb_rect_pack, compiled into libstb.
find_library(STB_LIB stb REQUIRED)
add_library(skyvane_imgui INTERFACE)
target_include_directories(skyvane_imgui SYSTEM INTERFACE ${IMGUI_INCLUDE_DIR} ${IMGUI_INCLUDE_DIR}/backends)
target_link_libraries(skyvane_imgui INTERFACE ${IMGUI_LIB} ${STB_LIB} glfw OpenGL::GL Freetype::Freetype ${CMAKE_DL_LIBS})
add_library(skyvane::imgui ALIAS skyvane_imgui)
