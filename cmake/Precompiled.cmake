# Precompiled headers: the standard library, fmt and nlohmann/json are parsed
# in most translation units of the program, the tests and the benchmarks, and
# parsing them is the larger part of a unit's front-end time. One header is
# compiled per kind of unit and reused by the targets of that kind, so the
# build makes a handful of precompiled headers, not one per program.

set(VELMORA_PCH_HEADERS
    <algorithm> <array> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread>
    <unordered_map> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)

# The program's own libraries each compile the shared set once.
function(velmora_precompile target)
    target_precompile_headers(${target} PRIVATE ${VELMORA_PCH_HEADERS})
endfunction()

# A target built with the same options as `from` takes over its header.
function(velmora_precompile_from target from)
    target_precompile_headers(${target} REUSE_FROM ${from})
endfunction()

# Every executable and library of directory `dir` (and of the directories
# below it) that links one of the libraries in `users` takes over the header
# of `from`: a unit built without the macros the header was compiled with
# (a program that does not link the tool core, say) could not use it.
function(velmora_precompile_directory dir from)
    set(users ${ARGN})
    if(NOT users)
        set(users vl_core velmora_core velmora_shell velmora_desktop vl_mcp_lib)
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        if(target STREQUAL from)
            continue()
        endif()
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
            continue()
        endif()
        get_target_property(links ${target} LINK_LIBRARIES)
        set(user FALSE)
        foreach(lib IN LISTS users)
            if(lib IN_LIST links)
                set(user TRUE)
            endif()
        endforeach()
        if(NOT user)
            continue()
        endif()
        get_target_property(pch ${target} PRECOMPILE_HEADERS)
        get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
        if(pch OR reused)
            continue()
        endif()
        velmora_precompile_from(${target} ${from})
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        velmora_precompile_directory(${subdir} ${from} ${users})
    endforeach()
endfunction()
