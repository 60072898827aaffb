# Read by ctest when it starts (a test include file of tests/CMakeLists.txt's qv_add_gtest): declares one test per
# GoogleTest suite of an executable, running that suite's cases in one process, in their order, or one per case for
# the suites whose cases mostly wait.
# Set by the includer: QV_EXE (the executable), QV_EXCLUDE (GoogleTest patterns of cases left out, or empty),
# QV_PREFIX (put in front of each test's name), QV_ENV (the tests' environment), QV_LONG_SUITES (suite names, the
# longest first), QV_WAITING_SUITES (suite names) and QV_LIST (where the declarations are kept: they are made again
# when the executable, the includer or this file is newer). Suite names are given without an instantiation's name.
if(NOT EXISTS "${QV_EXE}")
  get_filename_component(exe_name "${QV_EXE}" NAME)
  add_test("${QV_PREFIX}${exe_name}_not_built" "${QV_EXE}")
  return()
endif()

if(NOT EXISTS "${QV_LIST}" OR "${QV_EXE}" IS_NEWER_THAN "${QV_LIST}"
   OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${QV_LIST}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${QV_LIST}")
  set(exclude "")
  if(QV_EXCLUDE)
    set(exclude "-${QV_EXCLUDE}")
  endif()
  execute_process(COMMAND "${QV_EXE}" --gtest_list_tests "--gtest_filter=*${exclude}"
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
  set(per_case FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "^.*/" "" bare "${suite}")
      list(FIND QV_WAITING_SUITES "${bare}" waiting)
      if(waiting GREATER -1)
        set(per_case TRUE)
        continue()
      endif()
      set(per_case FALSE)
      set(name "${suite}")
      set(pattern "${suite}.*")
      list(FIND QV_LONG_SUITES "${bare}" rank)
      set(cost 0)
      if(rank GREATER -1)
        math(EXPR cost "${long_count} - ${rank}")
      endif()
    elseif(per_case AND line MATCHES "^  ([^ #]+)( +#.*)?$")
      set(name "${suite}.${CMAKE_MATCH_1}")
      set(pattern "${name}")
      set(cost 0)
    else()
      continue()
    endif()
    string(APPEND declarations
           "add_test([==[${QV_PREFIX}${name}]==] [==[${QV_EXE}]==] [==[--gtest_filter=${pattern}${exclude}]==])\n"
           "set_tests_properties([==[${QV_PREFIX}${name}]==] PROPERTIES ENVIRONMENT [==[${QV_ENV}]==] COST ${cost})\n")
  endforeach()
  file(WRITE "${QV_LIST}" "${declarations}")
endif()
include("${QV_LIST}")
