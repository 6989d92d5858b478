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
    set_property(GLOBAL APPEND PROPERTY ZELVANE_LIBRARIES ${name})
endfunction()

# zelvane_tests(<name> [LINK libs...] [DISPLAY files...]): one test program of the *_test.cpp files in the calling
# folder, registered with CTest test by test. The files named after DISPLAY (those that open windows) make a second
# program, <name>_gui, that links the Xvfb harness, so that the rest stay headless.
function(zelvane_tests name)
    cmake_parse_arguments(ARG "" "" "LINK;DISPLAY" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(ARG_DISPLAY)
        list(TRANSFORM ARG_DISPLAY PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
        list(REMOVE_ITEM sources ${ARG_DISPLAY})
        zelvane_test_program(${name}_gui "${ARG_DISPLAY}" ${ARG_LINK} zelvane_gui_test_support)
    endif()
    if(sources)
        zelvane_test_program(${name} "${sources}" ${ARG_LINK})
    endif()
endfunction()

# zelvane_test_program(<name> <sources> libs...): the program of zelvane_tests, labelled "gui" when it links the
# Xvfb harness and "headless" otherwise.
function(zelvane_test_program name sources)
    set(links ${ARGN})
    add_executable(${name} ${sources})
    target_compile_options(${name} PRIVATE ${ZELVANE_WARNINGS})
    target_link_libraries(${name} PRIVATE ${links} zelvane_test_support GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        ZELVANE_SHARED_DATA_DIR="${ZELVANE_SHARED_DATA_DIR}"
        ZELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # "gui" tests need a display (they start Xvfb); "headless" ones need nothing but the processor.
    set(label headless)
    if(zelvane_gui_test_support IN_LIST links)
        set(label gui)
    else()
        if(NOT TARGET zelvane_headless_tests)
            add_custom_target(zelvane_headless_tests)
        endif()
        add_dependencies(zelvane_headless_tests ${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${label})
endfunction()
