include(GoogleTest)

# vumo_compile_apart(<target>...): for the sanitizer and fuzz targets, which compile a few sources
# of a library themselves and link the rest of it as built. Their own sources are compiled one by
# one, so each keeps building without the files a batch would put before it; and in the library
# those sources stay objects of their own, so that the linker never pulls in a batch that defines
# them a second time.
function(vumo_compile_apart)
  foreach(t ${ARGN})
    set_target_properties(${t} PROPERTIES UNITY_BUILD OFF)
    get_target_property(_sources ${t} SOURCES)
    get_target_property(_together ${t} VUMO_TOGETHER_SOURCES)
    if(_together)
      list(APPEND _sources ${_together})
    endif()
    foreach(s ${_sources})
      get_filename_component(_abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
      if(_rel MATCHES "^([^.][^/]*(/[^/]+)*)/src/[^/]")
        set_source_files_properties(${_abs} DIRECTORY ${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# vumo_sources_together(<target> <name> <source>...): the sources go into the target as one
# translation unit (a file of includes written here, <target>_<name>.cpp), as a unity batch would
# take them, so that the headers they share are parsed and their inline code emitted once. The
# sanitizer targets put the sources they compile themselves in a few such units; vumo_compile_apart
# still keeps those sources out of the libraries' batches. With VUMO_UNITY off they are compiled one
# by one.
function(vumo_sources_together target name)
  set(_files)
  foreach(s ${ARGN})
    get_filename_component(_abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _files ${_abs})
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY VUMO_TOGETHER_SOURCES ${_files})
  # The units made here are batches already: CMake's own unity build would put them together.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  if(NOT VUMO_UNITY)
    target_sources(${target} PRIVATE ${_files})
    return()
  endif()
  set(_text "/* made by CMake: the sources of ${target} compiled together as ${name} */\n")
  foreach(_abs ${_files})
    string(APPEND _text "#include \"${_abs}\"\n")
  endforeach()
  set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}.cpp)
  # Written only when it changes, so that a new configure does not rebuild the unit.
  file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text}" @ONLY)
  target_sources(${target} PRIVATE ${_unit})
endfunction()

# vumo_test_headers(<target>...): the test executable uses the precompiled test headers (gtest,
# gmock, nlohmann json) made once for vumo_test_support.
function(vumo_test_headers)
  foreach(t ${ARGN})
    target_precompile_headers(${t} REUSE_FROM vumo_test_support)
  endforeach()
endfunction()

# vumo_library(<target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One static library per folder: sources are src/*.cpp (and src/*/*.cpp), public headers under include/.
# Tests in tests/*.cpp build one GoogleTest executable, registered with CTest case by case.
function(vumo_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(_src)
    add_library(${target} STATIC ${_src})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
      target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(_tests)
    add_executable(${target}_tests ${_tests})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${CMAKE_SOURCE_DIR}/tests/support)
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
                          vumo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE VUMO_VECTORS_DIR="${VUMO_VECTORS_DIR}"
                               VUMO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    vumo_test_headers(${target}_tests)
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VUMO_VECTORS_DIR=${VUMO_VECTORS_DIR}")
  endif()
endfunction()

# vumo_even_batches(<folder>): the unity batches of every target made in <folder> and below are
# made nearly equal (at most the batch size each): 33 files in batches of 17 and 16 rather than 32
# and 1, whose lone file would parse every shared header for itself and keep a core waiting at the end.
function(vumo_even_batches dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${_targets})
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(_unity ${t} UNITY_BUILD)
    get_target_property(_mode ${t} UNITY_BUILD_MODE)
    get_target_property(_size ${t} UNITY_BUILD_BATCH_SIZE)
    if(NOT _unity OR _mode STREQUAL "GROUP" OR NOT _size)
      continue()
    endif()
    get_target_property(_sources ${t} SOURCES)
    set(_count 0)
    foreach(s ${_sources})
      if(NOT s MATCHES "\\.cpp$")
        continue()
      endif()
      # CMake compiles these on their own too, as it does a file with definitions of its own.
      get_source_file_property(_skip ${s} DIRECTORY ${dir} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(_defs ${s} DIRECTORY ${dir} COMPILE_DEFINITIONS)
      get_source_file_property(_options ${s} DIRECTORY ${dir} COMPILE_OPTIONS)
      if(NOT _skip AND NOT _defs AND NOT _options)
        math(EXPR _count "${_count} + 1")
      endif()
    endforeach()
    if(_count GREATER _size)
      math(EXPR _batches "(${_count} + ${_size} - 1) / ${_size}")
      math(EXPR _even "(${_count} + ${_batches} - 1) / ${_batches}")
      set_target_properties(${t} PROPERTIES UNITY_BUILD_BATCH_SIZE ${_even})
    endif()
  endforeach()
  get_property(_folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${_folders})
    vumo_even_batches(${d})
  endforeach()
endfunction()


# vumo_fuzz_target(<name> SOURCES <source>... [LIBS <target>...] [DEFINES <definition>...]): the
# libFuzzer target <name>_fuzz (clang, -DVUMO_FUZZ=ON) from fuzz/<name>_fuzz.cpp and the reader's
# own sources, instrumented; the libraries it links are linked as built (vumo_compile_apart).
function(vumo_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINES" ${ARGN})
  set(_t ${name}_fuzz)
  add_executable(${_t} fuzz/${name}_fuzz.cpp ${ARG_SOURCES})
  target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${_t} PRIVATE ${ARG_LIBS})
  if(ARG_DEFINES)
    target_compile_definitions(${_t} PRIVATE ${ARG_DEFINES})
  endif()
  target_compile_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
  vumo_compile_apart(${_t})
endfunction()
