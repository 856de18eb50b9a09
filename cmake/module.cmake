# Test files of one folder are compiled together, a few at a time, when
# NOLVANE_UNITY_TESTS is on (scripts/test): under the sanitizers a test file
# spends most of its compile time parsing the same headers and instantiating
# the same templates as its neighbours.
set(NOLVANE_UNITY_CHUNK 8)
function(nolvane_unity_groups target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(src IN LISTS ARGN)
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${rel}" folder)
    if(NOT DEFINED seen_${folder})
      set(seen_${folder} 0)
    endif()
    math(EXPR chunk "${seen_${folder}} / ${NOLVANE_UNITY_CHUNK}")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${folder}_${chunk})
    math(EXPR seen_${folder} "${seen_${folder}} + 1")
  endforeach()
endfunction()

# nolvane_module(NAME DEPS ...): every *.cpp below the calling folder (except in subfolders with a
# CMakeLists.txt of their own) becomes the library nolvane_NAME, every *_test.cpp
# the test binary NAME_tests registered with CTest, every *_fuzz.cpp a fuzz
# target when NOLVANE_FUZZ is on. Globbing keeps parallel work from colliding
# in build files.
#   TEST_SHARDS N    GoogleTest shards of the test binary (2 when not given)
#   TEST_COST S      about the seconds one shard takes under the sanitizers, so
#                    that ctest starts the longest first and two cores stay busy
#                    to the end (a fresh CI build folder has no timings of its own)
#   UNITY_SKIP F...  test files (below the folder) compiled on their own in
#                    unity builds, because names in their anonymous namespace
#                    clash with a neighbour's
#   LIB_UNITY_SKIP F...  the same for library files (NOLVANE_UNITY_LIBS)
function(nolvane_module name)
  cmake_parse_arguments(ARG "NO_OPT_UNDER_SANITIZERS" "TEST_SHARDS;TEST_COST" "DEPS;TEST_DEPS;UNITY_SKIP;LIB_UNITY_SKIP"
    ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS *.cpp)
  # A subfolder with a CMakeLists.txt of its own declares its own targets.
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS */CMakeLists.txt)
  foreach(list_file IN LISTS own_lists)
    get_filename_component(own_dir ${list_file} DIRECTORY)
    string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" own_dir_pattern "${own_dir}")
    list(FILTER all_sources EXCLUDE REGEX "^${own_dir_pattern}/")
  endforeach()
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "/main\\.cpp$" OR src MATCHES "/fixtures/")
      # executables are declared by the folder itself
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(nolvane_${name} STATIC ${lib_sources})
  else()
    add_library(nolvane_${name} INTERFACE)
  endif()
  add_library(nolvane::${name} ALIAS nolvane_${name})
  if(NOLVANE_UNITY_LIBS AND lib_sources)
    set(unity_sources ${lib_sources})
    foreach(skip IN LISTS ARG_LIB_UNITY_SKIP)
      list(FILTER unity_sources EXCLUDE REGEX "/${skip}$")
    endforeach()
    nolvane_unity_groups(nolvane_${name} ${unity_sources})
    # Each file's anonymous namespace sits in an included file there, which
    # GCC reports for coroutine frames and members of such types.
    target_compile_options(nolvane_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(lib_sources)
    target_include_directories(nolvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(nolvane_${name} PUBLIC ${ARG_DEPS})
  else()
    target_include_directories(nolvane_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(nolvane_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE nolvane_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE NOLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(NOLVANE_UNITY_TESTS)
      set(unity_sources ${test_sources})
      foreach(skip IN LISTS ARG_UNITY_SKIP)
        list(FILTER unity_sources EXCLUDE REGEX "/${skip}$")
      endforeach()
      nolvane_unity_groups(${name}_tests ${unity_sources})
    endif()
    # A few GoogleTest shards per binary rather than one process per test:
    # starting a large sanitized binary hundreds of times cost more than the
    # tests themselves.
    if(NOT ARG_TEST_SHARDS)
      set(ARG_TEST_SHARDS 2)
    endif()
    math(EXPR last_shard "${ARG_TEST_SHARDS} - 1")
    foreach(shard RANGE 0 ${last_shard})
      add_test(NAME ${name}_tests.${shard} COMMAND ${name}_tests)
      set_tests_properties(${name}_tests.${shard} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
      if(ARG_TEST_COST)
        set_tests_properties(${name}_tests.${shard} PROPERTIES COST ${ARG_TEST_COST})
      endif()
    endforeach()
  endif()
  # Boost.Beast coroutines under both sanitizers take minutes per file at -O1
  # and a third of that at -O0; CI builds on two cores.
  if(NOLVANE_SANITIZE AND ARG_NO_OPT_UNDER_SANITIZERS AND lib_sources)
    target_compile_options(nolvane_${name} PRIVATE -O0)
  endif()
  # The work under test runs in the libraries; the test bodies (GoogleTest
  # macros and set-up) take up to twice as long to compile under the
  # sanitizers at -O1 as at -O0, while a library file takes about as long.
  if(NOLVANE_SANITIZE AND test_sources)
    target_compile_options(${name}_tests PRIVATE -O0)
  endif()
  if(NOLVANE_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fname ${src} NAME_WE)
      add_executable(${fname} ${src})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE nolvane_${name})
    endforeach()
  endif()
endfunction()

# nolvane_embed_program(LIBRARY PROGRAM HEADER NAMESPACE FUNCTION): builds
# the bytes of the executable target PROGRAM into LIBRARY, as the function
# NAMESPACE::FUNCTION that HEADER declares, so that the one file an update
# installs carries the small programs it starts.
function(nolvane_embed_program library program header namespace function)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${program}_bytes.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_FILE:${program}> -DOUT=${out} -DHEADER=${header}
            -DNAMESPACE=${namespace} -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "the bytes of ${program}"
    VERBATIM)
  target_sources(${library} PRIVATE ${out})
endfunction()
