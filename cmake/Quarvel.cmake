# Helpers shared by every component's CMakeLists.txt.

set(QUARVEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12's flow-based warnings give false positives inside libstdc++ at -O3 (std::string
# concatenation, inlined memcpy, moves of std::variant); they do not fail the build, and the
# maybe-uninitialized one, which fires on every variant move, is off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUARVEL_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow
       -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-maybe-uninitialized)
  # In a unity batch every source is an included file, and g++ then flags coroutine frames that
  # hold a type of the source's anonymous namespace as if that namespace lived in a header.
  list(APPEND QUARVEL_WARNINGS -Wno-subobject-linkage)
  # At -O1 (the ThreadSanitizer tree) g++ sees Asio's coroutine frames allocated through the
  # recycling allocator's aligned_alloc and freed by the frame's operator delete, and reports a
  # mismatch that is not there.
  list(APPEND QUARVEL_WARNINGS -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang reports libstdc++ 12's own use of std::get_temporary_buffer (inside std::stable_sort)
  # as a deprecated call made by whoever sorts.
  list(APPEND QUARVEL_WARNINGS -Wno-deprecated-declarations)
endif()

# UndefinedBehaviorSanitizer leaves out its null and alignment checks: AddressSanitizer already
# stops at any null dereference, unaligned loads are defined on the machines we build for, and the
# two checks double the compile time of template-heavy code (the build must fit CI's budget).
set(QUARVEL_UBSAN_SKIP null,alignment)

if(QUARVEL_SANITIZE)
  add_compile_options(-fsanitize=${QUARVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # The tests run with detect_stack_use_after_return=0; without this, clang would still call the
  # fake-stack check on entry to every function.
  if(QUARVEL_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fsanitize-address-use-after-return=never)
  endif()
  if(QUARVEL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=${QUARVEL_UBSAN_SKIP})
  endif()
  add_link_options(-fsanitize=${QUARVEL_SANITIZE})
  # g++ warns (an error under -Werror) that ThreadSanitizer ignores the fences in Asio's headers.
  if(QUARVEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# With the fuzz targets, every library carries the coverage instrumentation that guides the
# fuzzer, and only the fuzz targets link the libFuzzer driver. scripts/test builds them in the
# AddressSanitizer tree, whose libraries then serve the unit tests and the fuzz targets alike (a
# tree of their own would compile every library once more). There the libraries count edges
# only: traced comparisons would have every test that runs them call out at each comparison,
# which doubles the time of some suites. Without QUARVEL_SANITIZE the option makes a fuzzing tree
# of its own, with comparisons traced, for long runs.
set(QUARVEL_FUZZ_COVERAGE)
if(QUARVEL_FUZZ)
  if(NOT QUARVEL_SANITIZE)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                        -fno-sanitize=function,${QUARVEL_UBSAN_SKIP} -fno-omit-frame-pointer
                        -fsanitize-address-use-after-return=never)
    add_link_options(-fsanitize=address,undefined)
  elseif(QUARVEL_SANITIZE MATCHES "address")
    set(QUARVEL_FUZZ_COVERAGE -fsanitize-coverage=inline-8bit-counters,pc-table)
  else()
    message(FATAL_ERROR "QUARVEL_FUZZ goes with the AddressSanitizer (QUARVEL_SANITIZE=address,...)")
  endif()
endif()

# Shared libraries keep a test tree small on disk: linked statically under a sanitizer, every one
# of its ~70 programs would hold its own copy of the libraries below it (30 to 90 MB each). Every
# source is compiled as position-independent code, test programs too, so that the one precompiled
# header of a kind fits both (clang refuses a header of another PIC level).
if(QUARVEL_SHARED_LIBS)
  add_compile_options(-fPIC)
  set(QUARVEL_LIBRARY_KIND SHARED)
else()
  set(QUARVEL_LIBRARY_KIND STATIC)
endif()

# mold links the test programs in a third of the CPU time of ld.bfd; scripts/setup installs it.
# One thread and no forking: the links run beside other jobs anyway, and a forked mold would
# finish its work outside the build's own CPU accounting.
find_program(QUARVEL_MOLD mold)
if(QUARVEL_MOLD)
  add_link_options(-fuse-ld=mold LINKER:--no-fork,--no-threads)
endif()

# Build time. Every library and test made by the helpers below is compiled in unity batches and
# with a precompiled header shared by all targets of its kind in the tree (REUSE_FROM): one for
# libraries and one for tests (one for both in a tree compiled at -O0), each with or without
# Asio. Which one a target gets is settled once every folder has been read, so links added after
# the helper call count too.
set(QUARVEL_UNITY_BATCH 32 CACHE STRING "Sources per unity batch")
set(QUARVEL_PCH_HEADERS
    <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <functional> <limits> <map>
    <memory> <optional> <span> <string> <string_view> <utility> <variant> <vector>
    <fmt/format.h>
    # Nearly every component reads these of common/ and bson/; clang loads a precompiled header
    # lazily, so a header here costs a source that does not read it next to nothing.
    ${PROJECT_SOURCE_DIR}/common/result.hpp ${PROJECT_SOURCE_DIR}/common/error.hpp
    ${PROJECT_SOURCE_DIR}/common/debug.hpp ${PROJECT_SOURCE_DIR}/common/utf8.hpp
    ${PROJECT_SOURCE_DIR}/bson/document.hpp ${PROJECT_SOURCE_DIR}/bson/raw.hpp
    ${PROJECT_SOURCE_DIR}/bson/record.hpp ${PROJECT_SOURCE_DIR}/bson/builder.hpp)
# The targets with Asio are the driver's: its transport, messages and errors come with it.
set(QUARVEL_PCH_ASIO_HEADERS
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/deferred.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
    ${PROJECT_SOURCE_DIR}/common/async/task.hpp ${PROJECT_SOURCE_DIR}/vantudb/error/error.hpp
    ${PROJECT_SOURCE_DIR}/vantudb/stream/stream.hpp
    ${PROJECT_SOURCE_DIR}/vantudb/cmap/conn/wire/message.hpp
    ${PROJECT_SOURCE_DIR}/vantudb/cmap/pool.hpp ${PROJECT_SOURCE_DIR}/vantudb/sdam/topology.hpp
    ${PROJECT_SOURCE_DIR}/vantudb/client/client.hpp)
# No test uses GoogleMock; its header would add a second to every test source that loads the
# precompiled header.
set(QUARVEL_PCH_TEST_HEADERS <gtest/gtest.h>)

# ccache keeps working with precompiled headers given these (g++ reads the header through
# -include; clang must not stamp the time into the header).
if(QUARVEL_PCH)
  get_filename_component(_quarvel_launcher "${CMAKE_CXX_COMPILER_LAUNCHER}" NAME)
  if(_quarvel_launcher STREQUAL "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros
        ${CMAKE_CXX_COMPILER_LAUNCHER})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
  # re2's flags add -pthread (it defines _REENTRANT, which the headers read) to the targets that
  # use it; every target gets it, so that one header fits them all.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
endif()

# Registers a target made by a helper: unity batches now, its precompiled header at the end.
function(_quarvel_speed_up name kind)
  if(QUARVEL_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                                             UNITY_BUILD_BATCH_SIZE ${QUARVEL_UNITY_BATCH})
  endif()
  # A folder that sets QUARVEL_OPTIMISE_UNDER_ASAN has tests that run for minutes at -O0 under
  # AddressSanitizer (trees tens of thousands of levels deep): in that tree its code, tests
  # included, is compiled at -O1, which costs less CPU time than it saves. The precompiled
  # headers are compiled at -O0 and do not fit it.
  if(QUARVEL_OPTIMISE_UNDER_ASAN AND QUARVEL_SANITIZE MATCHES "address"
     AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -O1)
    return()
  endif()
  if(QUARVEL_PCH)
    set_property(GLOBAL APPEND PROPERTY QUARVEL_PCH_TARGETS_${kind} ${name})
  endif()
endfunction()

# Compile flags that every test shares; the tests' precompiled headers are built with them too.
function(_quarvel_test_flags name)
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  # The test code itself is compiled without optimisation, which takes a fifth less time than
  # -Og, and without line tables, a tenth less again (a failing assertion names its own file and
  # line); the code under test keeps the tree's flags, so what a sanitizer reports there keeps
  # its lines.
  target_compile_options(${name} PRIVATE -O0 -g0)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
endfunction()

# TRUE when <name> sees quarvel_asio's usage requirements: through its own links, then through
# the public links of those.
function(_quarvel_uses_asio name out)
  get_target_property(queue ${name} LINK_LIBRARIES)
  set(seen)
  while(queue)
    list(POP_FRONT queue item)
    if(item STREQUAL "quarvel_asio")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(FILTER next EXCLUDE REGEX "^\\$<LINK_ONLY:")
      list(APPEND queue ${next})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Makes the donor target <donor> whose precompiled header the targets of <kind> reuse.
function(_quarvel_pch_donor donor kind asio)
  set(source ${PROJECT_BINARY_DIR}/quarvel_pch/${donor}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Compiles the precompiled header of ${kind} targets.\n")
  add_library(${donor} OBJECT EXCLUDE_FROM_ALL ${source})
  set(headers ${QUARVEL_PCH_HEADERS})
  if(kind STREQUAL "test")
    _quarvel_test_flags(${donor})
  else()
    target_compile_options(${donor} PRIVATE ${QUARVEL_WARNINGS})
    target_include_directories(${donor} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  endif()
  if(kind STREQUAL "lib+test")
    # Shared by libraries and tests (see _quarvel_assign_pch): it holds GoogleTest too, with the
    # definitions a test compiles with, which a library source never reads.
    target_link_libraries(${donor} PRIVATE GTest::gtest)
  endif()
  if(kind MATCHES "test")
    list(APPEND headers ${QUARVEL_PCH_TEST_HEADERS})
  endif()
  target_link_libraries(${donor} PRIVATE fmt::fmt)
  if(asio)
    target_link_libraries(${donor} PRIVATE quarvel_asio)
    list(APPEND headers ${QUARVEL_PCH_ASIO_HEADERS})
  endif()
  target_precompile_headers(${donor} PRIVATE ${headers})
  # CMake rewrites the header that includes the list without making it newer than the header
  # already compiled from the old list, which clang then refuses in every target: when the list
  # changes, the compiled header goes, so that the build makes it again.
  set(list_file ${PROJECT_BINARY_DIR}/quarvel_pch/${donor}.headers)
  set(old_list)
  if(EXISTS ${list_file})
    file(READ ${list_file} old_list)
  endif()
  if(NOT old_list STREQUAL "${headers}")
    file(REMOVE ${PROJECT_BINARY_DIR}/CMakeFiles/${donor}.dir/cmake_pch.hxx.pch
                ${PROJECT_BINARY_DIR}/CMakeFiles/${donor}.dir/cmake_pch.hxx.gch)
    file(WRITE ${list_file} "${headers}")
  endif()
endfunction()

function(_quarvel_assign_pch)
  # Where the libraries are compiled at -O0 too (the sanitizer trees), tests compile with their
  # flags, and one header of each kind serves both: two fewer headers to build and store.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(shared_kind)
  if(QUARVEL_BUILD_TESTS AND " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} " MATCHES " -O0 ")
    set(shared_kind lib+test)
  endif()
  # Group the targets by the header they would reuse, counting their sources.
  set(donors)
  foreach(kind IN ITEMS lib test)
    get_property(targets GLOBAL PROPERTY QUARVEL_PCH_TARGETS_${kind})
    set(donor_kind ${kind})
    if(shared_kind)
      set(donor_kind ${shared_kind})
    endif()
    foreach(target IN LISTS targets)
      _quarvel_uses_asio(${target} asio)
      if(shared_kind)
        set(donor quarvel_pch)
      else()
        set(donor quarvel_pch_${kind})
      endif()
      if(asio)
        string(APPEND donor _asio)
      endif()
      if(NOT donor IN_LIST donors)
        list(APPEND donors ${donor})
        set(${donor}_kind ${donor_kind})
        set(${donor}_asio ${asio})
        set(${donor}_targets)
        set(${donor}_sources 0)
      endif()
      list(APPEND ${donor}_targets ${target})
      get_target_property(sources ${target} SOURCES)
      list(LENGTH sources count)
      math(EXPR ${donor}_sources "${${donor}_sources} + ${count}")
    endforeach()
  endforeach()
  # A header that would serve fewer sources than this costs more to build than it saves (the
  # Release tree's one end-to-end test, for instance).
  foreach(donor IN LISTS donors)
    if(${donor}_sources LESS 4)
      continue()
    endif()
    _quarvel_pch_donor(${donor} ${${donor}_kind} ${${donor}_asio})
    foreach(target IN LISTS ${donor}_targets)
      target_precompile_headers(${target} REUSE_FROM ${donor})
      # The header holds fmt, so the target compiles with fmt's definitions too (without them
      # g++ refuses the header and compiles every batch from scratch).
      target_link_libraries(${target} PRIVATE fmt::fmt)
      # Under g++ a target whose flags differ from its donor's (a definition the headers read)
      # compiles without the header, slower but right, instead of failing; clang refuses such a
      # header outright, so those flags must be the donor's too.
      target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
    endforeach()
  endforeach()
endfunction()
if(QUARVEL_PCH)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _quarvel_assign_pch)
endif()

# quarvel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Headers are included from the repository root.
function(quarvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${QUARVEL_LIBRARY_KIND} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${QUARVEL_FUZZ_COVERAGE})
  # Without unit tests a library is built only when the tool, an end-to-end test or a benchmark
  # needs it.
  if(NOT QUARVEL_UNIT_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  _quarvel_speed_up(${name} lib)
endfunction()

# quarvel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# One CTest test per GoogleTest binary. The label "concurrency" marks the tests that the
# ThreadSanitizer tree builds and runs; the label "end_to_end" the tests of the built tool, which
# the Release tree builds and runs too (QUARVEL_UNIT_TESTS=OFF builds only those).
function(quarvel_test name)
  if(NOT QUARVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT QUARVEL_UNIT_TESTS AND NOT "end_to_end" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  _quarvel_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  _quarvel_speed_up(${name} test)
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
    set(ARG_SECONDS 10)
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
  _quarvel_speed_up(${name} lib)
  # The Release tree of CI (no unit tests) builds them only on request (scripts/bench, target
  # benchmarks): they pull in nearly every library at -O3. CI compiles them in the sanitizer
  # tree, which builds those libraries anyway, so that they keep building.
  if(NOT QUARVEL_UNIT_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  # There they are only compiled, never run: no line tables.
  if(QUARVEL_SANITIZE)
    target_compile_options(${name} PRIVATE -g0)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARVEL_BENCHMARKS ${name})
endfunction()
