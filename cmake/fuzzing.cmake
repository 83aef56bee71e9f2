# Fuzz targets (tests/fuzz), off by default. Every library is built with coverage
# instrumentation for libFuzzer; configure together with DREL_SANITIZE so each input also
# runs under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# clang builds with its own -fsanitize=fuzzer. g++ (the project's compiler: clang 14 cannot
# compile libstdc++ 12's <expected>) only offers -fsanitize-coverage=trace-pc and trace-cmp;
# libFuzzer takes the comparisons as they are, and the program-counter callbacks go into a
# table of 8-bit counters of our own (tests/fuzz/coverage/) that libFuzzer reads like
# clang's. libFuzzer's own trace-pc entry, which only reports that it is unsupported, is
# made weak in a copy of its library so ours is taken.
option(DREL_FUZZ "Build the fuzz targets under tests/fuzz with libFuzzer" OFF)

if(DREL_FUZZ)
  # The TOML reader is compiled into our code from its headers rather than taken from its
  # shared library, so its parser is instrumented and sanitized like the rest.
  set_target_properties(PkgConfig::TOMLPP PROPERTIES INTERFACE_COMPILE_OPTIONS ""
                        INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1" INTERFACE_LINK_LIBRARIES ""
                        INTERFACE_LINK_OPTIONS "" INTERFACE_LINK_DIRECTORIES "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize=fuzzer-no-link)
    set(DREL_FUZZ_LINK -fsanitize=fuzzer)
  else()
    add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
    file(GLOB libfuzzer_candidates
         /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
    if(NOT libfuzzer_candidates)
      message(FATAL_ERROR "DREL_FUZZ needs libFuzzer: install libclang-rt-14-dev (scripts/deps/apt-fuzz.txt)")
    endif()
    list(SORT libfuzzer_candidates)
    list(GET libfuzzer_candidates -1 libfuzzer_archive)
    set(DREL_LIBFUZZER ${CMAKE_BINARY_DIR}/libfuzzer_main.a)
    add_custom_command(OUTPUT ${DREL_LIBFUZZER}
                       COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${libfuzzer_archive} ${DREL_LIBFUZZER}
                       DEPENDS ${libfuzzer_archive}
                       COMMENT "libFuzzer with a replaceable trace-pc entry")
    add_custom_target(drel_libfuzzer DEPENDS ${DREL_LIBFUZZER})
  endif()
endif()

if(DREL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_library(drel_fuzz_coverage OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/coverage/trace_pc_counters.cpp)
  link_libraries(drel_fuzz_coverage)
endif()
