# Compiler settings shared by every Korvel target, applied through korvel_target_defaults().

add_library(korvel_build_options INTERFACE)
target_include_directories(korvel_build_options INTERFACE "${PROJECT_SOURCE_DIR}")
target_compile_features(korvel_build_options INTERFACE cxx_std_20)

if(MSVC)
    target_compile_options(korvel_build_options INTERFACE /W4 /utf-8)
    if(KORVEL_WERROR)
        target_compile_options(korvel_build_options INTERFACE /WX)
    endif()
else()
    target_compile_options(korvel_build_options INTERFACE -Wall -Wextra)
    if(KORVEL_WERROR)
        target_compile_options(korvel_build_options INTERFACE -Werror)
    endif()
endif()

if(WIN32)
    # The Windows headers without their rarely used parts and without the min and max macros;
    # Windows 10 is the oldest system the driver runs on (cpp-httplib needs at least Vista).
    target_compile_definitions(korvel_build_options INTERFACE
        WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
endif()
if(MINGW)
    # The MinGW runtime (libgcc, libstdc++, winpthread) is linked in, so that the programs and
    # the driver need no MinGW DLL beside them.
    add_link_options(-static)
endif()
if(CMAKE_CROSSCOMPILING AND WIN32)
    include(KorvelWine)
endif()

if(KORVEL_SANITIZE STREQUAL "address")
    set(_korvel_san -fsanitize=address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
elseif(KORVEL_SANITIZE STREQUAL "thread")
    set(_korvel_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(KORVEL_SANITIZE STREQUAL "fuzzer")
    # Coverage instrumentation for every library; the fuzz targets add the libFuzzer main.
    set(_korvel_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
    set(KORVEL_BUILD_FUZZ ON CACHE BOOL "" FORCE)
elseif(NOT KORVEL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KORVEL_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()
if(_korvel_san)
    # Applied globally so that GoogleTest's and Google Benchmark's main objects match.
    add_compile_options(${_korvel_san})
    add_link_options(${_korvel_san})
endif()

# Applies the shared settings to a target of this project.
function(korvel_target_defaults target)
    target_link_libraries(${target} PRIVATE korvel_build_options)
endfunction()

# Declares a library of this project: korvel_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(korvel_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC korvel_build_options ${ARG_PUBLIC_LIBS}
                                  PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()
