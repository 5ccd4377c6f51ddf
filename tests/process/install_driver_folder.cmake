# The driver folder as a user installs it, for the tests that load the driver from it or check
# its layout:
#   cmake -DKORVEL_BUILD_DIR=<build> -DKORVEL_PREFIX=<folder> -P install_driver_folder.cmake
# empties the folder, then runs cmake --install <build> --prefix <folder>, which lays out
# <folder>/korvel.
foreach(variable KORVEL_BUILD_DIR KORVEL_PREFIX)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "${variable} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${KORVEL_PREFIX}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${KORVEL_BUILD_DIR}" --prefix "${KORVEL_PREFIX}"
    OUTPUT_QUIET RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
    message(FATAL_ERROR "cmake --install ${KORVEL_BUILD_DIR} failed: ${installed}")
endif()
message(STATUS "installed ${KORVEL_PREFIX}/korvel")
