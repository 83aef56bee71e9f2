# One library per folder: every *.cpp below it (except *_test.cpp and main.cpp) is the
# library, every *_test.cpp is part of its one GoogleTest binary. Headers sit beside their
# sources and are included by folder, e.g. "drel-utils/json.h", "sync/local/state_file.h".
# New files need no CMake edit.
#
# A library's include path holds only its own folder and, through DEPS, the folders of what it
# links: each target sees a folder of the build tree that holds one link, named like the source
# folder, to that folder. So an include of a library that is not linked, or of apps/ from libs/,
# fails to compile instead of quietly adding a dependency.
function(drel_exposed_folder name out)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# With DREL_UNITY_LIBS, a library's files compile as one unit per source folder: the heavy
# standard and JSON headers are then read once per folder instead of once per file. The files
# of a folder share no file-local names (clang-tidy checks them as the same units), so each
# unit means what its files mean. Off by default, so the normal build still compiles every file
# on its own and a missing include shows there.
option(DREL_UNITY_LIBS "Compile each library folder as one unit (the sanitizer and fuzz builds of CI)" OFF)
function(drel_unity_by_folder target)
  if(NOT DREL_UNITY_LIBS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(src ${ARGN})
    get_filename_component(folder ${src} ABSOLUTE)
    get_filename_component(folder ${folder} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" group)
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

# A static library of SOURCES (an interface library where there are none) whose include path
# holds `root` and, through DEPS, the folders of what it links.
function(drel_add_library name root)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    drel_unity_by_folder(${name} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(drel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/testdata/")
  set(lib_srcs ${srcs})
  list(FILTER lib_srcs EXCLUDE REGEX "_test\\.cpp$")
  set(test_srcs ${srcs})
  list(FILTER test_srcs INCLUDE REGEX "_test\\.cpp$")
  drel_exposed_folder(${name} include_root)
  drel_add_library(${name} ${include_root} SOURCES ${lib_srcs} DEPS ${ARG_DEPS})
  if(test_srcs)
    add_executable(${name}_tests ${test_srcs})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    drel_gtest(${name}_tests)
  endif()
endfunction()

# One layer of a program built in layers: the *.cpp of one of its folders (tests excepted) as a
# library whose include path holds that folder, included as "<program>/<folder>/...", and,
# through DEPS, the layers below it. A layer sees no folder above it, so an include that runs
# back up fails to compile.
function(drel_layer name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  get_filename_component(program ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root}/${program})
  file(CREATE_LINK ${dir} ${root}/${program}/${folder} SYMBOLIC)
  drel_add_library(${name} ${root} SOURCES ${srcs} DEPS ${ARG_DEPS})
endfunction()

# Registers a GoogleTest binary with CTest. The normal build registers every test on its
# own, for parallel runs and readable failures; the sanitizer builds run each binary whole,
# since a sanitized process costs far more to start than most of its tests take.
function(drel_gtest target)
  set(env "DREL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata;DREL_BUILD_DIR=${PROJECT_BINARY_DIR};DREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(DREL_SANITIZE OR DREL_TSAN)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 1200)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# Registers an end-to-end program that starts its own loopback servers, run whole (so each
# server starts once) with the build and source folders it finds the programs and test data by.
# These are the longest entries: a fresh checkout has no timings yet, so CTest is told to start
# them first rather than after the short ones.
function(drel_server_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST 100
                       ENVIRONMENT "DREL_BUILD_DIR=${PROJECT_BINARY_DIR};DREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
