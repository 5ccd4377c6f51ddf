# The cross build's programs run under Wine: CTest and gtest discovery start them through
# CMAKE_CROSSCOMPILING_EMULATOR, in a Wine prefix of this build's own (KORVEL_WINEPREFIX), which
# the test fixture korvel_wine_prefix creates once before the tests run.
find_program(KORVEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH
             DOC "Wine's 64-bit loader (Debian's wine64)")
if(NOT KORVEL_WINE64)
    message(WARNING "No wine64 found: the Windows tests cannot run here (install wine64)")
    return()
endif()
set(KORVEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(KORVEL_WINE_ENV WINEPREFIX=${KORVEL_WINEPREFIX} WINEDEBUG=-all)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${KORVEL_WINE_ENV} ${KORVEL_WINE64})
