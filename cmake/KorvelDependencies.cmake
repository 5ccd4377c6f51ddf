# Third-party packages. Linux builds use Debian's packages, which scripts/install-deps.sh
# installs; the Windows cross build compiles the copies in third_party/ and Debian's header-only
# and source packages (nlohmann_json, GoogleTest) with the cross compiler.

find_package(Threads REQUIRED)

if(WIN32)
    include(KorvelWindowsDependencies)
else()
    find_package(PkgConfig REQUIRED)
    find_package(nlohmann_json 3.11 REQUIRED)

    # cpp-httplib is Debian's compiled library; its pkg-config flags enable TLS and compression
    # support, which changes class layouts, so every user must build with exactly these flags.
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    add_library(korvel::httplib INTERFACE IMPORTED)
    target_link_libraries(korvel::httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)

    # kissfft's float build; the pkg-config flags set kiss_fft_scalar=float.
    pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
    add_library(korvel::kissfft INTERFACE IMPORTED)
    target_link_libraries(korvel::kissfft INTERFACE PkgConfig::KISSFFT)

    if(KORVEL_BUILD_TESTS)
        find_package(GTest REQUIRED)
    endif()
    if(KORVEL_BUILD_BENCH)
        find_package(benchmark REQUIRED)
    endif()
endif()

# Valve's OpenVR driver header, vendored unchanged; a system include because it is not
# warning-free under -Wall -Wextra.
add_library(korvel::openvr INTERFACE IMPORTED)
target_include_directories(korvel::openvr SYSTEM INTERFACE "${PROJECT_SOURCE_DIR}/third_party/openvr")
