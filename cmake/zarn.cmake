# zarn_library(NAME DIR ...) makes one static library from every .cpp under
# DIR (tests and fuzz targets excluded) and one GoogleTest binary from every
# *_test.cpp under it, registered with ctest. Globbing keeps new components
# from touching build files; CONFIGURE_DEPENDS re-globs on each build.
# EXCLUDE names sub-folders that are libraries of their own.
function(zarn_library name)
  cmake_parse_arguments(Z "" "" "PUBLIC_LINK;TEST_LINK;PCH;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS Z_EXCLUDE)
    list(FILTER all_sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$" OR src MATCHES "/testing/")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$" OR src MATCHES "/main\\.cpp$")
      # fuzz targets and the executable's entry are built elsewhere
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(NOT lib_sources)
    # A library whose first component has not landed yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Z_PUBLIC_LINK})
    return()
  endif()
  add_library(${name} STATIC ${lib_sources})
  # Includes name the path from the repository root ("zarn-tools/text/text.hpp"),
  # so equal file names in two libraries never collide.
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Z_PUBLIC_LINK})
  if(Z_PCH)
    target_precompile_headers(${name} PRIVATE ${Z_PCH})
  endif()

  if(ZARN_BUILD_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${Z_TEST_LINK}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_test PRIVATE
      ZARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ZARN_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
    target_precompile_headers(${name}_test PRIVATE <gtest/gtest.h> ${Z_PCH})
    # One ctest entry per binary keeps the run short; gtest prints each case.
    add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

set(ZARN_COMMON_PCH <string> <vector> <map> <memory> <optional> <expected>
    <nlohmann/json.hpp> <fmt/format.h>)
