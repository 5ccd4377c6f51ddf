# Third-party code for the Windows cross build (see cmake/toolchains/x86_64-w64-mingw32.cmake).

# cpp-httplib 0.11.4 as vendored, header-only, without TLS or compression (neither is defined).
# It needs the sockets library; WSAPoll needs _WIN32_WINNT >= 0x0600 (KorvelOptions sets 0x0A00).
add_library(korvel::httplib INTERFACE IMPORTED)
target_include_directories(korvel::httplib SYSTEM INTERFACE
    "${PROJECT_SOURCE_DIR}/third_party/cpp-httplib-0.11.4")
target_link_libraries(korvel::httplib INTERFACE ws2_32 Threads::Threads)

# kissfft 131.1.0 as vendored, the float build as a static library: without KISS_FFT_SHARED,
# whose dllimport would not match a static library.
set(_korvel_kissfft_dir "${PROJECT_SOURCE_DIR}/third_party/kissfft-131.1.0")
add_library(korvel_kissfft STATIC "${_korvel_kissfft_dir}/kiss_fft.c" "${_korvel_kissfft_dir}/kiss_fftr.c")
target_include_directories(korvel_kissfft SYSTEM PUBLIC "${_korvel_kissfft_dir}")
target_compile_definitions(korvel_kissfft PUBLIC kiss_fft_scalar=float)
add_library(korvel::kissfft ALIAS korvel_kissfft)

# nlohmann_json is header-only: Debian's headers are copied into this build's own include folder,
# since the build machine's /usr/include must never be on the cross compiler's include path.
set(KORVEL_NLOHMANN_JSON_HEADERS "/usr/include/nlohmann" CACHE PATH
    "nlohmann_json's header folder (Debian's nlohmann-json3-dev)")
set(_korvel_json_header "${KORVEL_NLOHMANN_JSON_HEADERS}/json.hpp")
if(NOT EXISTS "${_korvel_json_header}")
    message(FATAL_ERROR "No ${_korvel_json_header}: install nlohmann-json3-dev "
                        "(scripts/install-deps.sh) or set KORVEL_NLOHMANN_JSON_HEADERS")
endif()
set(_korvel_json_macros "${KORVEL_NLOHMANN_JSON_HEADERS}/detail/abi_macros.hpp")
file(STRINGS "${_korvel_json_macros}" _korvel_json_version
     REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR) ")
if(NOT _korvel_json_version MATCHES "MAJOR 3 .*MINOR 11 ")
    message(FATAL_ERROR "${KORVEL_NLOHMANN_JSON_HEADERS} is not nlohmann_json 3.11")
endif()
set(_korvel_cross_include "${CMAKE_BINARY_DIR}/third_party/include")
file(COPY "${KORVEL_NLOHMANN_JSON_HEADERS}" DESTINATION "${_korvel_cross_include}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_korvel_cross_include}")

# GoogleTest and GoogleMock from Debian's source package, built with the cross compiler.
if(KORVEL_BUILD_TESTS)
    set(KORVEL_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH
        "GoogleTest's source folder (Debian's googletest)")
    if(NOT EXISTS "${KORVEL_GOOGLETEST_SOURCE}/CMakeLists.txt")
        message(FATAL_ERROR "No GoogleTest sources in ${KORVEL_GOOGLETEST_SOURCE}: install "
                            "googletest (scripts/install-deps.sh)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory("${KORVEL_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
