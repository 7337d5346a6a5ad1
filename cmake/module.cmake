# vexa_module(<target> SOURCES <files...> [LIBS <libs...>] [TEST_LIBS <libs...>]): a static
# library from the listed sources (header-only modules list none), plus one test binary per
# tests/*_test.cpp of the module.
function(vexa_module target)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;TEST_LIBS" ${ARGN})
  vexa_check_listed("${M_SOURCES}" "")
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    vexa_warnings_as_errors(${target})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_LIBS} Threads::Threads)
    target_compile_definitions(${target} PRIVATE VEXA_VERSION="${VEXA_VERSION}")
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_LIBS} Threads::Threads)
  endif()
  vexa_module_tests(${target} ${target} ${M_TEST_LIBS})
endfunction()

# vexa_service(<name> SOURCES <files...> [LIBS <libs...>] [TEST_LIBS <libs...>]):
# <name>_core from the listed sources, the program <name> from src/main.cpp (once it exists),
# and one test binary per tests/*_test.cpp linked to <name>_core.
function(vexa_service name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS;TEST_LIBS" ${ARGN})
  vexa_check_listed("${S_SOURCES}" "src/main.cpp")
  add_library(${name}_core STATIC ${S_SOURCES})
  vexa_warnings_as_errors(${name}_core)
  target_include_directories(${name}_core PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_core PUBLIC ${S_LIBS} Threads::Threads)
  target_compile_definitions(${name}_core PUBLIC VEXA_VERSION="${VEXA_VERSION}")
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp")
    add_executable(${name} src/main.cpp)
    vexa_warnings_as_errors(${name})
    target_link_libraries(${name} PRIVATE ${name}_core PkgConfig::JEMALLOC)
  endif()
  vexa_module_tests(${name} ${name}_core ${S_TEST_LIBS})
endfunction()

# One test binary <prefix>_<file> per tests/*_test.cpp of the current directory.
function(vexa_module_tests prefix)
  if(NOT VEXA_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  foreach(t ${tests})
    get_filename_component(tname ${t} NAME_WE)
    vexa_add_test(${prefix}_${tname} SOURCES ${t} LIBS ${ARGN})
  endforeach()
endfunction()

# Production sources are listed, not globbed; this stops the configuration when a .cpp of the
# module (outside tests/ and fuzz/) is in no list, so a new file cannot be forgotten silently.
function(vexa_check_listed listed also)
  file(GLOB_RECURSE present RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER present EXCLUDE REGEX "(^|/)(tests|fuzz)/")
  foreach(f ${present})
    if(NOT f IN_LIST listed AND NOT f STREQUAL also)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${f} is not listed in SOURCES")
    endif()
  endforeach()
endfunction()

# vexa_fuzz_target(<name> SOURCES <files...> [LIBS <libs...>]): a libFuzzer program from a
# module's own sources or library, made only with -DVEXA_FUZZ=ON (scripts/fuzz.sh).
function(vexa_fuzz_target name)
  if(NOT VEXA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
endfunction()
