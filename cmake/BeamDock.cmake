# Shared build rules: warnings, sanitizer presets and the helpers every room uses.

option(BD_WERROR "Treat warnings as errors" ON)
set(BD_SANITIZE "" CACHE STRING "Sanitizer build: empty, asan (address+undefined) or tsan")

add_compile_options(-Wall -Wextra)
if(BD_WERROR)
  add_compile_options(-Werror)
endif()

if(BD_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BD_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# bd_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A room's static library; its folder is the public include root.
function(bd_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# bd_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable; every test case becomes a CTest test carrying the labels
# (always "unit" unless "peer" or "slow" is given).
function(bd_test target)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 120)
endfunction()

# Codec rooms: identical floating point on every build.
function(bd_codec_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()
