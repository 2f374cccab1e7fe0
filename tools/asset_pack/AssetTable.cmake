# velmora_asset_table(<target> SOURCE_DIR <dir> [ACCESSOR <function>])
#
# Builds the static library <target> holding every file under <dir> as an asset
# table: the compressed blob is pulled in by an assembly .incbin, the index and the
# script hashes are a generated C++ source, and `const velmora::shell::AssetTable&
# <function>()` (default: ui_assets) returns the table. Brotli quality 11 in Release
# builds, 9 otherwise. An empty folder gives a warning and an empty table.
function(velmora_asset_table target)
    cmake_parse_arguments(ARG "" "SOURCE_DIR;ACCESSOR" "" ${ARGN})
    if(NOT ARG_SOURCE_DIR)
        message(FATAL_ERROR "velmora_asset_table(${target}): SOURCE_DIR is required")
    endif()
    if(NOT ARG_ACCESSOR)
        set(ARG_ACCESSOR ui_assets)
    endif()
    get_filename_component(source_dir "${ARG_SOURCE_DIR}" ABSOLUTE)

    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${source_dir}/*")
    if(NOT inputs)
        message(WARNING "velmora_asset_table(${target}): ${source_dir} holds no files; "
                        "the table is empty and every page request will fail")
    endif()

    if(CMAKE_BUILD_TYPE STREQUAL "Release")
        set(quality 11)
    else()
        set(quality 9)
    endif()

    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
    set(out_cpp "${out_dir}/${target}.cpp")
    set(out_asm "${out_dir}/${target}.S")
    set(out_bin "${out_dir}/${target}.bin")
    add_custom_command(
        OUTPUT "${out_cpp}" "${out_asm}" "${out_bin}"
        COMMAND asset_pack table --source "${source_dir}" --name ${target}
                --accessor ${ARG_ACCESSOR} --quality ${quality} --out-dir "${out_dir}"
        DEPENDS asset_pack ${inputs}
        COMMENT "Packing ${source_dir} into ${target}"
        VERBATIM)
    # .incbin inputs are invisible to dependency scanning.
    set_source_files_properties("${out_asm}" PROPERTIES OBJECT_DEPENDS "${out_bin}")

    add_library(${target} STATIC "${out_cpp}" "${out_asm}")
    target_link_libraries(${target} PUBLIC velmora_shell_context)
endfunction()
