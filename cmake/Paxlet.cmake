# Helpers shared by every component's CMakeLists.txt.

# paxlet_install_command(NAME)
# Puts a command installed in <prefix>/lib/paxlet/ on the PATH: a relative
# symbolic link <prefix>/bin/NAME, made in the build tree and installed as a
# file, so it is listed in install_manifest.txt like everything else.
function(paxlet_install_command NAME)
  set(link_dir ${CMAKE_BINARY_DIR}/bin-links)
  file(MAKE_DIRECTORY ${link_dir})
  file(RELATIVE_PATH target /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${PAXLET_INSTALL_LIBDIR}/${NAME})
  file(CREATE_LINK ${target} ${link_dir}/${NAME} SYMBOLIC)
  install(FILES ${link_dir}/${NAME} DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# paxlet_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=value ...])
# One GoogleTest executable whose cases ctest lists one by one; it sees the
# shared test helpers (tests/support/include/testsupport/).
function(paxlet_add_gtest NAME)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} testsupport GTest::gtest GTest::gtest_main)
  target_compile_definitions(${NAME} PRIVATE
    PAXLET_OUT_DIR="${PAXLET_OUT_DIR}"
    PAXLET_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(env_args ${T_ENV})
  if(PAXLET_SANITIZE)
    # Programs of other projects cannot load our sanitizer-built libraries;
    # tests that need them say so and skip. System libraries keep caches
    # for the life of the process, which the leak checker must not count
    # against us (also in the programs a test starts).
    target_compile_definitions(${NAME} PRIVATE PAXLET_SANITIZED=1)
    if(PAXLET_SANITIZE STREQUAL "thread")
      # A race report fails the test, as an ASan report does.
      list(APPEND env_args "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
    else()
      list(APPEND env_args "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan-system-caches.supp")
    endif()
  endif()
  if(env_args)
    # The discovered tests' ENVIRONMENT keeps one variable only; env(1)
    # sets the others on each test's command line.
    set_target_properties(${NAME} PROPERTIES CROSSCOMPILING_EMULATOR "env;${env_args}")
  endif()
  gtest_discover_tests(${NAME}
    PROPERTIES ENVIRONMENT "PAXLET_OUT_DIR=${PAXLET_OUT_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# paxlet_add_fuzzer(NAME SOURCES fuzz.cpp LIBS lib CORPUS dir)
# With PAXLET_FUZZ the target links libFuzzer; otherwise it links a small
# driver that replays every file of the corpus once, and ctest runs it, so
# the seed corpus is exercised by every test run.
function(paxlet_add_fuzzer NAME)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(PAXLET_FUZZ)
    add_executable(${NAME} ${F_SOURCES})
    target_compile_options(${NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/support/ReplayMain.cpp)
  endif()
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${NAME} PRIVATE ${F_LIBS})
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all ${NAME})
  if(F_CORPUS)
    if(PAXLET_FUZZ)
      # libFuzzer given files (not folders) runs each once and exits.
      file(GLOB seeds ${F_CORPUS}/*)
      add_test(NAME fuzz.${NAME}.replay COMMAND ${NAME} ${seeds})
    else()
      add_test(NAME fuzz.${NAME}.replay COMMAND ${NAME} ${F_CORPUS})
    endif()
    set_tests_properties(fuzz.${NAME}.replay PROPERTIES LABELS fuzz)
  endif()
endfunction()

# paxlet_folder_library(NAME ROOT FOLDER SOURCES a.cpp ... SEES f1 f2 ...
#                       [SEES_FILES f/X.h ...])
# One folder of a component whose sources include each other as "folder/X.h"
# (the component's root is the include folder). The folder becomes the
# object library NAME, compiled against a view made in the build tree that
# holds the folder itself, the folders SEES names (the ones below it) and the
# single files SEES_FILES names, and nothing else of ROOT: an include that
# runs back up does not compile.
function(paxlet_folder_library NAME ROOT FOLDER)
  cmake_parse_arguments(F "" "" "SOURCES;SEES;SEES_FILES" ${ARGN})
  add_library(${NAME} OBJECT ${F_SOURCES})
  set(view ${CMAKE_CURRENT_BINARY_DIR}/folder-views/${NAME})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(seen ${FOLDER} ${F_SEES})
    file(CREATE_LINK ${ROOT}/${seen} ${view}/${seen} SYMBOLIC)
  endforeach()
  foreach(seen ${F_SEES_FILES})
    get_filename_component(seen_dir ${seen} DIRECTORY)
    file(MAKE_DIRECTORY ${view}/${seen_dir})
    file(CREATE_LINK ${ROOT}/${seen} ${view}/${seen} SYMBOLIC)
  endforeach()
  target_include_directories(${NAME} PRIVATE ${view})
endfunction()
