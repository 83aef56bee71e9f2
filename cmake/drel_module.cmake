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
  if(lib_srcs)
    add_library(${name} STATIC ${lib_srcs})
    target_include_directories(${name} PUBLIC ${include_root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_srcs)
    add_executable(${name}_tests ${test_srcs})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    drel_gtest(${name}_tests)
  endif()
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
