# Shared build rules: warnings, sanitizer presets and the helpers every room uses.

# The presets (and with them CI) turn warnings into errors; a build of another type, compiler or
# version only warns, so that a new warning of a packager's compiler does not stop it.
option(BD_WERROR "Treat warnings as errors" OFF)
set(BD_SANITIZE "" CACHE STRING "Sanitizer build: empty, asan (address+undefined) or tsan")

add_compile_options(-Wall -Wextra)
if(BD_WERROR)
  add_compile_options(-Werror)
endif()

# With libFuzzer every project library carries its coverage, so the fuzzer sees the code under
# test and not only the harness; the sanitizers come with it. The sources named in
# fuzz_coverage_ignore.txt (sample arithmetic) run sanitized but report no coverage.
option(BD_LIBFUZZER "Build fuzz targets against libFuzzer (clang only)" OFF)
if(BD_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BD_LIBFUZZER needs clang (for example the fuzz preset)")
  endif()
  if(BD_SANITIZE STREQUAL "")
    set(BD_SANITIZE asan)
  endif()
  # Neither the compiler's dependency list nor ccache sees the ignore list's text: the flags
  # name a copy whose file name holds its digest, so a change rebuilds what it touches. (A
  # define would not do: ccache leaves the preprocessor's options out of its key when the
  # preprocessed text is the same.)
  set(bd_cov_ignore ${PROJECT_SOURCE_DIR}/cmake/fuzz_coverage_ignore.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${bd_cov_ignore})
  file(MD5 ${bd_cov_ignore} bd_cov_ignore_md5)
  set(bd_cov_ignore_copy ${PROJECT_BINARY_DIR}/fuzz_coverage_ignore-${bd_cov_ignore_md5}.txt)
  configure_file(${bd_cov_ignore} ${bd_cov_ignore_copy} COPYONLY)
  add_compile_options(-fsanitize=fuzzer-no-link
                      -fsanitize-coverage-ignorelist=${bd_cov_ignore_copy})
endif()

# Debug and sanitizer builds check owner threads: a call on the wrong thread aborts
# (WDN_CHECK_OWNER / WDN_CHECK_THREAD in common/platform/util/ref_count.h).
if(BD_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(BD_THREAD_CHECKS=1)
endif()

if(BD_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BD_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Which test programs the build holds. CI builds each kind where it is checked best: the unit
# and fuzz programs under the sanitizers, the peer and slow programs (real daemons, senders and
# long media runs, which need release speed) in the release build; nothing is built twice.
set(BD_TESTS "all" CACHE STRING "Test programs to build: all, unit (unit and fuzz), system (peer and slow) or none")
set_property(CACHE BD_TESTS PROPERTY STRINGS all unit system none)
if(NOT BD_TESTS MATCHES "^(all|unit|system|none)$")
  message(FATAL_ERROR "BD_TESTS must be all, unit, system or none, not '${BD_TESTS}'")
endif()
set(BD_UNIT_TESTS ON)
set(BD_SYSTEM_TESTS ON)
if(BD_TESTS STREQUAL "unit")
  set(BD_SYSTEM_TESTS OFF)
elseif(BD_TESTS STREQUAL "system")
  set(BD_UNIT_TESTS OFF)
elseif(BD_TESTS STREQUAL "none")
  set(BD_UNIT_TESTS OFF)
  set(BD_SYSTEM_TESTS OFF)
endif()

# A faster linker where the machine has one, one thread per link: a build runs many links at
# once, and mold's worker threads there cost about three times the processor time of a
# single-threaded link for about the same wall time.
find_program(BD_MOLD mold)
if(BD_MOLD AND NOT BD_LIBFUZZER)
  add_link_options(-fuse-ld=mold -Wl,--threads=1)
endif()

# Sources of one library or test program compile in batches of eight: a batch parses the
# shared headers once. Names private to a source must not clash with those of the others of its
# target (anonymous namespaces are shared within a batch). -DBD_UNITY=OFF compiles file by file.
# Batches are checked with GCC, the project's compiler; other compilers (clang for the fuzz
# preset) warn differently across a batch and compile file by file unless asked.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(BD_UNITY "Compile the sources of each target in batches" ON)
else()
  option(BD_UNITY "Compile the sources of each target in batches" OFF)
endif()

# bd_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A room's static library. Its headers are included by their path from the project root, the
# one include root (never by bare name), so a room adds no include directory of its own.
function(bd_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  if(BD_UNITY)
    # sources that need flags of their own (instruction sets) compile alone
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # a type in a source's anonymous namespace is still that source's own
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# A test program's own sources compile in batches too, and with less optimisation than the code
# under test, which keeps its level: -O0 in the sanitizer builds (the tests' expansions compile
# about a third faster), -O1 in the others. Under ASan the tests' own locals are not checked for
# use after their scope (about a sixth of their compile time); the code under test is.
function(bd_test_compile_speed target)
  if(BD_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # a fixture in a source's anonymous namespace is not one shared between files
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  if(BD_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  else()
    # GCC 12 reports false bounds overflows in std::string code inlined through the precompiled
    # header (the standard library's, not ours: the sanitizer builds check the tests' accesses).
    target_compile_options(${target} PRIVATE -O1 $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds
                           -Wno-stringop-overflow -Wno-stringop-overread>)
  endif()
  if(BD_SANITIZE STREQUAL "asan")
    target_compile_options(${target} PRIVATE -fno-sanitize-address-use-after-scope)
  endif()
endfunction()

# In the sanitizer builds a process costs about half a second to start and the same to end (the
# leak scan), so a suite's unit tests run in one process: one CTest test per suite, "Suite.*".
# BD_CTEST_SKIP holds GoogleTest patterns (":"-separated) that those suites leave out.
if(BD_SANITIZE)
  option(BD_CTEST_PER_SUITE "Register one CTest test per GoogleTest suite of a unit test program" ON)
else()
  option(BD_CTEST_PER_SUITE "Register one CTest test per GoogleTest suite of a unit test program" OFF)
endif()
set(BD_CTEST_SKIP "" CACHE STRING "GoogleTest patterns that per-suite tests leave out")

function(bd_register_suites target labels timeout)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${out} "-DLABELS=${labels}"
            -DTIMEOUT=${timeout} -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} "-DSKIP=${BD_CTEST_SKIP}"
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${out} VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(WRITE "${include_file}" "
if(EXISTS \"${out}\")
  include(\"${out}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# GoogleTest's and GoogleMock's headers take a few seconds to parse, once per batch of every
# test program: they are precompiled once per build and every test program reuses them (a
# program whose flags differ from the tests' usual ones parses them itself).
option(BD_TEST_PCH "Precompile the test framework's headers once for every test program" ON)

function(bd_test_flags target)
  if(BD_SANITIZE STREQUAL "asan")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  bd_test_compile_speed(${target})
endfunction()

# Under ASan+UBSan a position-independent test program carries about 600,000 relative
# relocations (the sanitizers' data for every global and every check points at names and
# types): the linker writes them and every test process applies them as it starts. Test and
# fuzz programs are not installed, so they link at a fixed address; the product keeps PIE.
function(bd_test_link_flags target)
  if(BD_SANITIZE STREQUAL "asan" AND NOT BD_LIBFUZZER)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

function(bd_test_pch target)
  if(NOT BD_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET bd_test_pch)
    add_library(bd_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(bd_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    target_precompile_headers(bd_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    bd_test_flags(bd_test_pch)
    # compiled as the test programs are: position-independent executable code
    if(CMAKE_POSITION_INDEPENDENT_CODE)
      set_target_properties(bd_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(bd_test_pch PRIVATE -fPIE)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM bd_test_pch)
endfunction()

# Peer tests run each in a network namespace of its own with its loopback up (as root; see
# private_network.sh), so that two runs of the tests on one machine, or a run beside a receiver
# someone started, never meet on a port. Without a namespace a test that takes the receiver's
# fixed ports first checks that no other program holds one, and says so when one does.
set(BD_RECEIVER_PORTS 7000,7100,50000,8888,8889)
set(BD_PRIVATE_NETWORK ${PROJECT_SOURCE_DIR}/cmake/private_network.sh)

# bd_private_network(<target> [RECEIVER_PORTS])
# The cases of a GoogleTest program run through private_network.sh; call it before
# gtest_discover_tests. A test that is not a program of this build puts the command in front of
# its own: ${BD_PRIVATE_NETWORK} [--ports ${BD_RECEIVER_PORTS}] -- COMMAND...
function(bd_private_network target)
  cmake_parse_arguments(A "RECEIVER_PORTS" "" "" ${ARGN})
  set(launcher ${BD_PRIVATE_NETWORK})
  if(A_RECEIVER_PORTS)
    list(APPEND launcher --ports ${BD_RECEIVER_PORTS})
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher};--")
endfunction()

# bd_cases_set(<target> <regex> <property> <value>)
# Sets a property of those discovered cases of a GoogleTest program whose names match, once CTest
# has read them: discovery gives all of a program's cases one property list, and flattens a
# list-valued one.
function(bd_cases_set target regex property value)
  set(discovered "${CMAKE_CURRENT_BINARY_DIR}/${target}[1]_tests.cmake")
  string(MD5 key "${regex} ${property}")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_${property}_${key}.cmake")
  file(WRITE "${script}" "
if(EXISTS \"${discovered}\")
  file(STRINGS \"${discovered}\" lines REGEX \"^add_test\")
  foreach(line IN LISTS lines)
    if(line MATCHES \"^add_test\\\\(\\\\[=\\\\[([^]]+)\\\\]=\\\\]\")
      set(name \"\${CMAKE_MATCH_1}\")
      if(name MATCHES \"${regex}\")
        set_tests_properties(\"\${name}\" PROPERTIES ${property} \"${value}\")
      endif()
    endif()
  endforeach()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# bd_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable; every test case (every suite where BD_CTEST_PER_SUITE is on) becomes
# a CTest test carrying the labels
# (always "unit" unless "peer" or "slow" is given). A peer program's cases run in a private
# network (bd_private_network).
function(bd_test target)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  list(GET A_LABELS 0 first_label)
  # A program of the other test set is still defined (the room may set its properties) but is
  # neither built by default nor registered.
  if(first_label MATCHES "^(peer|slow)$")
    set(wanted ${BD_SYSTEM_TESTS})
  else()
    set(wanted ${BD_UNIT_TESTS})
  endif()
  if(wanted)
    add_executable(${target} ${A_SOURCES})
  else()
    add_executable(${target} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT wanted)
    return()
  endif()
  # The code under test carries both sanitizers; a test's own code (GoogleTest's expansions
  # mostly, which UBSan's checks make about half again as costly to compile) carries ASan only.
  bd_test_flags(${target})
  bd_test_link_flags(${target})
  bd_test_pch(${target})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(BD_CTEST_PER_SUITE AND NOT first_label MATCHES "^(peer|slow)$")
    bd_register_suites(${target} "${A_LABELS}" ${A_TIMEOUT})
    return()
  endif()
  # Peer tests may run beside each other; one program's cases never overlap (they share its
  # daemons, folders and namespaces).
  set(lock)
  if(first_label STREQUAL "peer")
    set(lock RESOURCE_LOCK ${target})
    bd_private_network(${target})
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${first_label}" TIMEOUT ${A_TIMEOUT} ${lock}
    DISCOVERY_TIMEOUT 120)
  # Discovery flattens a list-valued property, so the full label list is set by a script
  # that CTest runs after it has read the discovered tests.
  list(LENGTH A_LABELS n_labels)
  if(n_labels GREATER 1)
    bd_cases_set(${target} "." LABELS "${A_LABELS}")
  endif()
endfunction()

# Codec rooms: identical floating point on every build.
function(bd_codec_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()

# bd_fuzz(<target> SOURCES ... [DEPS ...] [RUNS n])
# A fuzz target defines LLVMFuzzerTestOneInput. With GCC it links a small driver that feeds it
# seeded random and mutated inputs (and any files under testdata/<target>/), registered as a
# CTest test so the sanitizer build exercises it on every run; with clang and
# -DBD_LIBFUZZER=ON it links libFuzzer instead.
function(bd_fuzz target)
  cmake_parse_arguments(A "" "RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  if(BD_UNIT_TESTS OR BD_LIBFUZZER)
    add_executable(${target} ${A_SOURCES})
  else()
    add_executable(${target} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE ${A_DEPS} Threads::Threads)
  bd_test_link_flags(${target})
  if(BD_LIBFUZZER)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    # the driver compiles once for every target
    if(NOT TARGET bd_fuzz_driver)
      add_library(bd_fuzz_driver STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp)
    endif()
    target_link_libraries(${target} PRIVATE bd_fuzz_driver)
    if(NOT BD_UNIT_TESTS)
      return()
    endif()
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/testdata/${target})
    add_test(NAME ${target} COMMAND ${target} --runs ${A_RUNS} ${corpus})
    set_tests_properties(${target} PROPERTIES LABELS "unit;fuzz" TIMEOUT 600)
  endif()
endfunction()

# Rooms that hold many small programs (tools/, bench/, platform/): each subfolder with a
# CMakeLists.txt joins the build, so rooms never edit a shared list.
function(bd_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# bd_pkg_import(<module> <target>): PkgConfig::<target>, a global imported target from two
# pkg-config runs (FindPkgConfig makes about ten for each module); sets the global property
# <target>_FOUND.
function(bd_pkg_import module target)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --cflags ${module} RESULT_VARIABLE cflags_rc
    OUTPUT_VARIABLE cflags ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs ${module} RESULT_VARIABLE libs_rc
    OUTPUT_VARIABLE libs ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT cflags_rc EQUAL 0 OR NOT libs_rc EQUAL 0)
    set_property(GLOBAL PROPERTY ${target}_FOUND FALSE)
    return()
  endif()
  set_property(GLOBAL PROPERTY ${target}_FOUND TRUE)
  add_library(PkgConfig::${target} INTERFACE IMPORTED GLOBAL)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  foreach(flag IN LISTS cflags)
    if(flag MATCHES "^-I(.+)")
      # an imported target's include folders are system folders: no warnings from them
      set_property(TARGET PkgConfig::${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_MATCH_1})
    else()
      set_property(TARGET PkgConfig::${target} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS ${flag})
    endif()
  endforeach()
  foreach(flag IN LISTS libs)
    if(flag MATCHES "^-L(.+)")
      set_property(TARGET PkgConfig::${target} APPEND PROPERTY INTERFACE_LINK_DIRECTORIES ${CMAKE_MATCH_1})
    elseif(flag MATCHES "^-l(.+)")
      set_property(TARGET PkgConfig::${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${flag})
    else()
      set_property(TARGET PkgConfig::${target} APPEND PROPERTY INTERFACE_LINK_OPTIONS ${flag})
    endif()
  endforeach()
  message(STATUS "Found ${module}")
endfunction()

# pkg_check_modules with each module asked of pkg-config once per configure: rooms name the
# same libraries again and again, and each question costs several pkg-config runs. Takes
# pkg_check_modules' arguments and gives <prefix>_FOUND and PkgConfig::<prefix>.
macro(bd_pkg_check_modules prefix)
  set(_bd_pkg_required "")
  set(_bd_pkg_modules "")
  foreach(_bd_pkg_arg ${ARGN})
    if(_bd_pkg_arg STREQUAL "REQUIRED")
      set(_bd_pkg_required REQUIRED)
    elseif(NOT _bd_pkg_arg MATCHES "^(IMPORTED_TARGET|GLOBAL|QUIET)$")
      list(APPEND _bd_pkg_modules ${_bd_pkg_arg})
    endif()
  endforeach()
  set(${prefix}_FOUND TRUE)
  foreach(_bd_pkg_module ${_bd_pkg_modules})
    string(MAKE_C_IDENTIFIER "BD_PKG_${_bd_pkg_module}" _bd_pkg_id)
    get_property(_bd_pkg_asked GLOBAL PROPERTY ${_bd_pkg_id}_ASKED)
    if(NOT _bd_pkg_asked)
      bd_pkg_import(${_bd_pkg_module} ${_bd_pkg_id})
      set_property(GLOBAL PROPERTY ${_bd_pkg_id}_ASKED TRUE)
    endif()
    get_property(_bd_pkg_found GLOBAL PROPERTY ${_bd_pkg_id}_FOUND)
    if(NOT _bd_pkg_found)
      set(${prefix}_FOUND FALSE)
      if(_bd_pkg_required)
        message(FATAL_ERROR "${prefix}: the package ${_bd_pkg_module} was not found (scripts/install-deps installs it)")
      endif()
    endif()
  endforeach()
  if(${prefix}_FOUND AND NOT TARGET PkgConfig::${prefix})
    add_library(PkgConfig::${prefix} INTERFACE IMPORTED)
    foreach(_bd_pkg_module ${_bd_pkg_modules})
      string(MAKE_C_IDENTIFIER "BD_PKG_${_bd_pkg_module}" _bd_pkg_id)
      target_link_libraries(PkgConfig::${prefix} INTERFACE PkgConfig::${_bd_pkg_id})
    endforeach()
  endif()
endmacro()
