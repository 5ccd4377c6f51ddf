# cmake -DWINE=<wine64> -DWINEPREFIX=<folder> -P KorvelWinePrefix.cmake
# Creates the Wine prefix unless it exists already, so that the tests that follow share it.
if(EXISTS "${WINEPREFIX}/system.reg")
    return()
endif()
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${WINEPREFIX} WINEDEBUG=-all ${WINE} wineboot --init
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0 OR NOT EXISTS "${WINEPREFIX}/system.reg")
    message(FATAL_ERROR "wineboot could not create the Wine prefix ${WINEPREFIX} (${result})")
endif()
