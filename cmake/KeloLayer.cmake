# kelo_unity(<target>)
# Compiles the target's sources in batches of KELO_UNITY_BATCH files, one
# translation unit per batch: the heavy headers (the standard library,
# nlohmann-json, GoogleTest) are then parsed and their templates instantiated
# once per batch instead of once per file. Names local to a file (anonymous
# namespaces, statics) therefore share a scope with the other files of their
# batch and must be unique across the target; a clash shows as a
# redefinition error.
function(kelo_unity _t)
  if(KELO_UNITY)
    set_target_properties(${_t} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELO_UNITY_BATCH})
    # Every file of a batch is an included file to g++, which then takes a
    # test fixture in an anonymous namespace for one defined in a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${_t} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# kelo_layer(NAME <target> [DEPS ...] [PRIVATE_DEPS ...])
# One static library per layer, built from every .cpp under src/ of the calling
# directory, with include/ as its public contract. A layer with no sources yet
# is an interface library, so its dependants already link against its name.
function(kelo_layer)
  cmake_parse_arguments(L "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT _src)
    add_library(${L_NAME} INTERFACE)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
      target_include_directories(${L_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
    return()
  endif()
  add_library(${L_NAME} STATIC ${_src})
  kelo_unity(${L_NAME})
  target_include_directories(${L_NAME}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

# kelo_test_code(<target>...)
# Test programs and their helper libraries (fakes, oracle runners) build
# without optimisation and with debug info: they are compiled far more often
# than they run, and the libraries under test keep the shipped optimisation,
# so the heavy suites still run fast and exercise the code as shipped. Call it
# on every library that only tests link.
function(kelo_test_code)
  if(KELO_BUILD_COST_BASELINE)
    return()
  endif()
  foreach(_t ${ARGN})
    # glibc's fortified calls need optimisation and warn without it.
    target_compile_options(${_t} PRIVATE -O0 ${KELO_DEBUG_INFO_FLAG} -U_FORTIFY_SOURCE)
  endforeach()
endfunction()

# kelo_test_pch(<target>)
# Gives a test target the shared precompiled test headers (GoogleTest and the
# standard headers around it), built once by kelo_test_pch in tests/testkit.
function(kelo_test_pch _t)
  if(KELO_PCH)
    target_precompile_headers(${_t} REUSE_FROM kelo_test_pch)
  endif()
endfunction()

# kelo_layer_tests(LABEL <label> DEPS <targets...> [PRIVATE_HEADERS])
# Every tests/*_test.cpp of the calling directory is a source of one test
# program per layer, <directory>_tests, which saves a debug-info link per file.
# Every test it holds is still registered with CTest by name, under the
# layer's label. The files are compiled in unity batches (kelo_unity), so
# everything a test file declares after its includes sits in a namespace named
# after the file (`namespace vault_lock_test { ... }`), a using-directive only
# inside it, and a macro a file defines is undefined at its end.
function(kelo_layer_tests)
  if(NOT KELO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "PRIVATE_HEADERS" "LABEL" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  # Named after the directory (desktop/shell_core -> desktop_shell_core_tests),
  # as several directories may share a label.
  file(RELATIVE_PATH _dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" _exe "${_dir}_tests")
  foreach(_file ${_tests})
    get_filename_component(_stem ${_file} NAME_WE)
    file(STRINGS ${_file} _open REGEX "^namespace ${_stem} {")
    if(NOT _open)
      message(WARNING "${_file}: put what follows the includes in `namespace ${_stem} {`, "
        "as the files of a unity batch share file-local names")
    endif()
  endforeach()
  if(KELO_BUILD_COST_BASELINE)
    # One program per test file, as the tree had it.
    foreach(_file ${_tests})
      get_filename_component(_stem ${_file} NAME_WE)
      _kelo_test_program(${_exe}_${_stem} ${_file})
    endforeach()
  else()
    _kelo_test_program(${_exe} ${_tests})
    kelo_unity(${_exe})
  endif()
endfunction()

# One test program of kelo_layer_tests, whose T_DEPS and T_LABEL it reads.
function(_kelo_test_program _exe)
  add_executable(${_exe} ${ARGN})
  target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # A layer's own tests may reach the private headers beside its sources;
  # no other layer can.
  if(T_PRIVATE_HEADERS)
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${_exe} PRIVATE ${T_DEPS} kelo_testkit
    GTest::gtest GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(${_exe} PRIVATE
    KELO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    KELO_SHARED_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  kelo_test_code(${_exe})
  kelo_test_pch(${_exe})
  gtest_discover_tests(${_exe}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 600)
endfunction()
