# Helpers that keep the per-folder CMake files short: sources are picked up by
# folder, so adding a class means adding its .h/.cpp pair and nothing else.

set(ZELVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# zelvane_flatbuffers(<target> <dir>): compile every *.fbs in <dir> with flatc
# into <build>/generated/zelvane/ and make the headers available to <target>.
function(zelvane_flatbuffers target dir)
    file(GLOB schemas CONFIGURE_DEPENDS ${dir}/*.fbs)
    if(NOT schemas)
        return()
    endif()
    set(out_dir ${PROJECT_BINARY_DIR}/generated/zelvane)
    set(headers)
    foreach(schema ${schemas})
        get_filename_component(stem ${schema} NAME_WE)
        set(header ${out_dir}/${stem}_generated.h)
        add_custom_command(
            OUTPUT ${header}
            COMMAND flatbuffers::flatc --cpp --scoped-enums --no-warnings -o ${out_dir} -I ${dir} ${schema}
            DEPENDS ${schemas} flatbuffers::flatc  # a schema may include its neighbours
            COMMENT "flatc ${stem}.fbs")
        list(APPEND headers ${header})
    endforeach()
    add_custom_target(${target}_fbs DEPENDS ${headers})
    add_dependencies(${target} ${target}_fbs)
    target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC flatbuffers::flatbuffers)
endfunction()

# zelvane_library(<name> [LINK libs...]): a static library of the *.cpp files in
# the calling folder (not its subfolders, not a program's main.cpp), plus its
# FlatBuffers schemas.
function(zelvane_library name)
    cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(NOT sources)
        set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(${name} PRIVATE ${ZELVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
    zelvane_flatbuffers(${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# zelvane_tests(<name> [LINK libs...]): one test program of the *_test.cpp files
# in the calling folder, registered with CTest test by test.
function(zelvane_tests name)
    cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_compile_options(${name} PRIVATE ${ZELVANE_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_LINK} zelvane_test_support GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        ZELVANE_SHARED_DATA_DIR="${ZELVANE_SHARED_DATA_DIR}"
        ZELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
