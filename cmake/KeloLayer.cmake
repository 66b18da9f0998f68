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
  target_include_directories(${L_NAME}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

# kelo_layer_tests(LABEL <label> DEPS <targets...>)
# Every tests/*_test.cpp of the calling directory becomes its own test program,
# so one broken file does not stop the others from building, and every test it
# holds is registered with CTest under the layer's label.
function(kelo_layer_tests)
  if(NOT KELO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(_file ${_tests})
    get_filename_component(_stem ${_file} NAME_WE)
    set(_exe ${T_LABEL}_${_stem})
    add_executable(${_exe} ${_file})
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${_exe} PRIVATE ${T_DEPS} kelo_testkit GTest::gtest GTest::gtest_main)
    target_compile_definitions(${_exe} PRIVATE
      KELO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
      PROPERTIES LABELS ${T_LABEL} TIMEOUT 600)
  endforeach()
endfunction()
