# The cross build's programs run under Wine: CTest, and GoogleTest's case discovery, start them
# through CMAKE_CROSSCOMPILING_EMULATOR, in a Wine prefix of this build's own (KORVEL_WINEPREFIX)
# that the first of them creates (tests/wine-run.sh).
find_program(KORVEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH
             DOC "Wine's 64-bit loader (Debian's wine64)")
if(NOT KORVEL_WINE64)
    message(WARNING "No wine64 found: the Windows tests cannot run here (install wine64)")
    return()
endif()
set(KORVEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/tests/wine-run.sh" "${KORVEL_WINE64}" "${KORVEL_WINEPREFIX}")
