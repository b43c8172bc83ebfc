# Programs and libraries for Windows without a C runtime: a freestanding
# target, and an import library made from a module-definition file. Included
# by cmake/QelWindows.cmake and by the zip's host project
# (tests/package/zip_host), which builds outside this tree's project.

# qel_freestanding(<target> [ENTRY <symbol>]): compiled without exceptions,
# type information or the hosted C++ library. With ENTRY, linked (lld-link)
# to start at <symbol>, with no SEH tables required of every object.
function(qel_freestanding target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "ENTRY" "")
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -ffreestanding -nostdinc++)
    if(arg_ENTRY)
        target_link_options(${target} PRIVATE /entry:${arg_ENTRY} /safeseh:no)
    endif()
endfunction()

# qel_import_library(<target> <def file> <library>): makes <library> from
# <def file> with llvm-dlltool (QEL_DLLTOOL, set by the toolchain file), and
# links it into <target>.
function(qel_import_library target def library)
    get_filename_component(name ${library} NAME)
    add_custom_command(OUTPUT ${library}
        COMMAND ${QEL_DLLTOOL} -k -m i386 -d ${def} -l ${library}
        DEPENDS ${def}
        COMMENT "Import library ${name} for ${target}")
    add_custom_target(${target}_imports DEPENDS ${library})
    target_link_libraries(${target} PRIVATE ${library})
    add_dependencies(${target} ${target}_imports)
endfunction()
