# Writes a CTest include file that registers one test per GoogleTest suite of a program (run
# after the program links). A sanitizer build pays a second or so to start each process, so a
# suite's tests share one process there; each test still runs and reports on its own.
# SKIP, if given, holds GoogleTest patterns (":"-separated) that no suite runs.
#   cmake -DEXE=... -DOUT=... -DLABELS=a;b -DTIMEOUT=s -DWORKDIR=... [-DSKIP=...] -P gtest_suites.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc})")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
set(text "")
set(skip "")
if(SKIP)
  set(skip "-${SKIP}")
endif()
foreach(suite IN LISTS suites)
  # a suite's budget grows with its tests, within CTest's patience for one process
  math(EXPR budget "${TIMEOUT} * ${count_${suite}}")
  if(budget GREATER 1800)
    set(budget 1800)
  endif()
  string(APPEND text "add_test([=[${suite}.*]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*${skip}]==])\n"
         "set_tests_properties([=[${suite}.*]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
         "LABELS [==[${LABELS}]==] TIMEOUT ${budget})\n")
endforeach()
file(WRITE "${OUT}" "${text}")
