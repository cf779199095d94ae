# Test support: GoogleTest from an installed package or else from its sources, and
# tt_add_gtest() for tests that run under Wine (or natively on Windows), optionally beside
# the RFC 868 test server.
include(CTest)

set(TT_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
find_program(TT_PYTHON NAMES python3 python)

set(TT_HAVE_GTEST OFF)
if(BUILD_TESTING)
  # An installed GoogleTest package for the target (a package manager's on Windows); the
  # cross toolchain looks only below its find roots, never at the host's libraries.
  find_package(GTest CONFIG QUIET)
endif()
if(BUILD_TESTING AND TARGET GTest::gtest AND TARGET GTest::gtest_main)
  message(STATUS "GoogleTest: the installed package in ${GTest_DIR}")
  set(TT_HAVE_GTEST ON)
elseif(BUILD_TESTING AND EXISTS ${TT_GTEST_SOURCE_DIR}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
  set(TT_HAVE_GTEST ON)
elseif(BUILD_TESTING)
  message(STATUS "GoogleTest: no package and no sources at ${TT_GTEST_SOURCE_DIR}: tests are not built")
endif()

# Command prefix that runs a Windows program: Wine when cross-compiling.
if(CMAKE_CROSSCOMPILING)
  set(TT_RUN_WINDOWS ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
  set(TT_RUN_WINDOWS "")
endif()

set(TT_TEST_SERVER ${CMAKE_SOURCE_DIR}/tests/server/rfc868_server.py)

# tt_add_gtest(<name> SOURCES <files...> [LIBRARIES <libs...>] [LABELS <labels...>]
#              [TIMEOUT <seconds>] [SERVER <test server arguments...>] [NO_MAIN] [OWN_DISPLAY])
# OWN_DISPLAY runs the test on an X display of its own, for tests that need the keyboard focus,
# and alone: the X display is its own, but Wine keeps one foreground window for all programs of
# the wineserver, and any program that another test starts meanwhile takes it away.
function(tt_add_gtest name)
  cmake_parse_arguments(T "NO_MAIN;OWN_DISPLAY" "TIMEOUT" "SOURCES;LIBRARIES;LABELS;SERVER" ${ARGN})
  if(NOT TT_HAVE_GTEST)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBRARIES} GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBRARIES} GTest::gtest_main)
  endif()
  set(command ${TT_RUN_WINDOWS} $<TARGET_FILE:${name}>)
  if(T_OWN_DISPLAY AND CMAKE_CROSSCOMPILING)
    list(PREPEND command ${CMAKE_SOURCE_DIR}/tools/lib/own-display)
  endif()
  if(T_SERVER)
    list(PREPEND command ${TT_PYTHON} ${TT_TEST_SERVER} ${T_SERVER} --)
  endif()
  add_test(NAME ${name} COMMAND ${command})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_OWN_DISPLAY)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# tt_add_import_check(<name> <program target> <manifest>): the program starts on the oldest
# Windows its manifest declares, so it imports nothing newer (tools/check-imports; needs an objdump).
function(tt_add_import_check name target manifest)
  if(TT_PYTHON AND CMAKE_OBJDUMP)
    add_test(NAME ${name}
      COMMAND ${TT_PYTHON} ${CMAKE_SOURCE_DIR}/tools/check-imports --objdump ${CMAKE_OBJDUMP}
              $<TARGET_FILE:${target}> ${manifest})
    string(TOLOWER ${target} program)
    set_tests_properties(${name} PROPERTIES LABELS "${program};imports" TIMEOUT 60)
  endif()
endfunction()

# tt_add_commit_seeds(<test name> <simulation target> <hunt name> <seeds> <gtest filter>
#                     [TIMEOUT <seconds>] [LABELS <labels...>])
# The simulation once more, on a batch of seeds derived from the commit under test
# (tools/lib/commit-seeds): every commit explores seeds nobody ran before.
function(tt_add_commit_seeds name target hunt seeds filter)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/lib/commit-seeds ${hunt} ${seeds} ${CMAKE_SOURCE_DIR} --
            ${TT_RUN_WINDOWS} $<TARGET_FILE:${target}> --gtest_filter=${filter})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
