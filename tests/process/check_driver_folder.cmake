# The Windows driver folder as SteamVR looks for it, checked on the build machine for the cross
# build, whose test programs run under Wine and cannot start CMake:
#   cmake -DKORVEL_DRIVER_MODULE=<built dll> -DKORVEL_PREFIX=<installed folder>
#         -P check_driver_folder.cmake
# where install_driver_folder.cmake installed the build into the prefix. cmake --install lays out
# <prefix>/korvel with the manifest at its root, naming the driver after its module, and the
# module, the built one unchanged, under bin/win64; no default settings.
foreach(variable KORVEL_DRIVER_MODULE KORVEL_PREFIX)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "${variable} is not set")
    endif()
endforeach()

set(folder "${KORVEL_PREFIX}/korvel")
set(failures "")
file(READ "${folder}/driver.vrdrivermanifest" manifest)
foreach(expectation "name=korvel" "alwaysActivate=ON" "resourceOnly=OFF" "directory=")
    string(REPLACE "=" ";" pair "${expectation}")
    list(GET pair 0 key)
    list(LENGTH pair length)
    set(expected "")
    if(length GREATER 1)
        list(GET pair 1 expected)
    endif()
    string(JSON value ERROR_VARIABLE error GET "${manifest}" "${key}")
    if(error OR NOT value STREQUAL expected)
        list(APPEND failures "manifest ${key} is '${value}' ${error}, expected '${expected}'")
    endif()
endforeach()

set(module "${folder}/bin/win64/driver_korvel.dll")
if(NOT EXISTS "${module}")
    list(APPEND failures "no ${module}")
else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${KORVEL_DRIVER_MODULE}" "${module}"
                    RESULT_VARIABLE different)
    if(NOT different EQUAL 0)
        list(APPEND failures "${module} is not the built ${KORVEL_DRIVER_MODULE}")
    endif()
endif()
if(EXISTS "${folder}/resources")
    list(APPEND failures "a resources folder (no default settings file belongs there)")
endif()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "The installed driver folder is wrong:\n  ${text}")
endif()
message(STATUS "driver folder: korvel/driver.vrdrivermanifest, korvel/bin/win64/driver_korvel.dll")
