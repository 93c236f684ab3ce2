# Warnings for the project's own code; third-party headers come in as SYSTEM.
function(quillstar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
  if(QUILLSTAR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One static library per source folder: every .cpp below `dir` (not recursing into
# the folders listed in EXCLUDE) becomes part of it, so adding a file needs no edit here.
function(quillstar_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quillstar_warnings(${name})
endfunction()

# One test program per tests/ folder, registered with CTest through gtest_discover_tests.
# LAUNCHER: a command (with arguments) that every run of the program goes through.
# LOCKED <gtest filter> <resource>: the tests the filter names take that CTest resource lock (a
# fixed port they bind); the program's other tests run without it.
function(quillstar_test name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;PROPERTIES;LAUNCHER;LOCKED" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  # Programs under fixtures/ are helpers the tests run, each with its own main.
  list(FILTER sources EXCLUDE REGEX "/fixtures/")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quillstar_testsupport GTest::gtest_main GTest::gmock)
  quillstar_warnings(${name})
  if(ARG_LAUNCHER)
    # gtest_discover_tests puts the emulator before the program, for listing and for each test.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  include(GoogleTest)
  set(groups "*")
  if(ARG_LOCKED)
    list(GET ARG_LOCKED 0 locked_filter)
    list(GET ARG_LOCKED 1 locked_resource)
    set(groups "-${locked_filter}" "${locked_filter}")
  endif()
  foreach(group IN LISTS groups)
    set(lock "")
    if(ARG_LOCKED AND NOT group MATCHES "^-")
      set(lock RESOURCE_LOCK ${locked_resource})
    endif()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      TEST_FILTER "${group}"
      # One variable per property: gtest_discover_tests splits a value at its semicolons.
      PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "QUILLSTAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        ENVIRONMENT_MODIFICATION "QUILLSTAR_BINARY_DIR=set:${PROJECT_BINARY_DIR}" ${ARG_PROPERTIES} ${lock}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
