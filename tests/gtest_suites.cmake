# Read by ctest when it starts (a test include file of tests/CMakeLists.txt's qv_add_gtest ... SUITES): declares one
# test per GoogleTest suite of an executable, running that suite's cases in one process, in their order.
# Set by the includer: QV_EXE (the executable), QV_FILTER (GoogleTest patterns of cases left out, after a '-', or
# empty), QV_PREFIX (put in front of each test's name), QV_ENV (the tests' environment), QV_LONG_SUITES (suite
# names, the longest first) and QV_LIST (where the declarations are kept: they are made again when the executable,
# the includer or this file is newer). Suite names are given without an instantiation's name.
if(NOT EXISTS "${QV_EXE}")
  get_filename_component(exe_name "${QV_EXE}" NAME)
  add_test("${QV_PREFIX}${exe_name}_not_built" "${QV_EXE}")
  return()
endif()

if(NOT EXISTS "${QV_LIST}" OR "${QV_EXE}" IS_NEWER_THAN "${QV_LIST}"
   OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${QV_LIST}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${QV_LIST}")
  execute_process(COMMAND "${QV_EXE}" --gtest_list_tests "--gtest_filter=*${QV_FILTER}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 120)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${QV_EXE} --gtest_list_tests failed (${listed})")
  endif()
  # A suite's line is its name and a dot at the start of the line (a parameterised one: its instantiation, a
  # slash, the suite), perhaps followed by a comment; its cases follow, indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(declarations "")
  list(LENGTH QV_LONG_SUITES long_count)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ #]+)\\.( +#.*)?$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^.*/" "" bare "${suite}")
    list(FIND QV_LONG_SUITES "${bare}" rank)
    set(cost 0)
    if(rank GREATER -1)
      math(EXPR cost "${long_count} - ${rank}")
    endif()
    string(APPEND declarations
           "add_test([==[${QV_PREFIX}${suite}]==] [==[${QV_EXE}]==] [==[--gtest_filter=${suite}.*${QV_FILTER}]==])\n"
           "set_tests_properties([==[${QV_PREFIX}${suite}]==] PROPERTIES ENVIRONMENT [==[${QV_ENV}]==] COST ${cost})\n")
  endforeach()
  file(WRITE "${QV_LIST}" "${declarations}")
endif()
include("${QV_LIST}")
