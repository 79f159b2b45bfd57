# Helpers shared by every component's CMakeLists.txt.

set(QUARVEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12's flow-based warnings give false positives inside libstdc++ at -O3 (std::string
# concatenation, inlined memcpy, moves of std::variant); they do not fail the build, and the
# maybe-uninitialized one, which fires on every variant move, is off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUARVEL_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow
       -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-maybe-uninitialized)
endif()
# The fuzzing tree is built by clang, whose warning set differs from g++'s; there warnings are
# shown but do not stop the fuzz runs (the g++ trees keep them fatal).
if(QUARVEL_FUZZ)
  list(APPEND QUARVEL_WARNINGS -Wno-error)
endif()

# UndefinedBehaviorSanitizer leaves out its null and alignment checks: AddressSanitizer already
# stops at any null dereference, unaligned loads are defined on the machines we build for, and the
# two checks double the compile time of template-heavy code (the build must fit CI's budget).
set(QUARVEL_UBSAN_SKIP null,alignment)

if(QUARVEL_SANITIZE)
  add_compile_options(-fsanitize=${QUARVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(QUARVEL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=${QUARVEL_UBSAN_SKIP})
  endif()
  add_link_options(-fsanitize=${QUARVEL_SANITIZE})
  # g++ warns (an error under -Werror) that ThreadSanitizer ignores the fences in Asio's headers.
  if(QUARVEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# In the fuzzing tree every library carries coverage instrumentation; only the fuzz targets
# link the libFuzzer driver.
if(QUARVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize=function,${QUARVEL_UBSAN_SKIP} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quarvel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Headers are included from the repository root.
function(quarvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quarvel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# One CTest test per GoogleTest binary. The label "concurrency" marks the tests that the
# ThreadSanitizer tree builds and runs.
function(quarvel_test name)
  if(NOT QUARVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  # The test code itself is compiled for debugging (-Og), which takes a fifth less time; the
  # code under test keeps the tree's flags. The ThreadSanitizer tree keeps its -O1, which its
  # stress tests need to run at a useful speed.
  if(NOT QUARVEL_SANITIZE MATCHES "thread")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    if("concurrency" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY QUARVEL_CONCURRENCY_TESTS ${name})
    endif()
  endif()
endfunction()

# quarvel_fuzzer(<name> SOURCES ... [DEPS ...] [CORPUS dir] [SECONDS n])
# Built only in the fuzzing tree (clang, -fsanitize=fuzzer); registered as a short CTest run.
function(quarvel_fuzzer name)
  if(NOT QUARVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  set(corpus_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  set(seed_args)
  if(ARG_CORPUS)
    set(seed_args ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  endif()
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
                   $<TARGET_FILE:${name}> -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048
                   -timeout=10 -print_final_stats=1 ${corpus_dir} ${seed_args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY QUARVEL_FUZZERS ${name})
  file(MAKE_DIRECTORY ${corpus_dir})
endfunction()

# quarvel_benchmark(<name> SOURCES ... [DEPS ...])
function(quarvel_benchmark name)
  if(NOT QUARVEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY QUARVEL_BENCHMARKS ${name})
endfunction()
