# Helpers shared by every target of the build.

function(zelvan_warnings target)
  # GCC 12 reports Asio's coroutine-frame allocator as mismatched new/delete at -O2: a known
  # false positive (the frame's class-specific operator new and delete do match).
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()

# zelvan_library(name dir... LIBS lib...): a static library of every .cpp in the given folders.
# A library with no sources yet becomes an INTERFACE target so that dependants still link.
function(zelvan_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    zelvan_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# zelvan_test(name dir LABEL label LIBS lib... [POSIX_ONLY file...]): one GoogleTest program of
# every *_test.cpp in dir. *_win32_test.cpp files are built for Windows only; the POSIX_ONLY
# files (posix backends, fakes that are shell scripts) are left out of the Windows build.
function(zelvan_test name dir)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;POSIX_ONLY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  if(WIN32)
    foreach(file IN LISTS ARG_POSIX_ONLY)
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${file})
    endforeach()
  else()
    list(FILTER sources EXCLUDE REGEX "_win32_test\\.cpp$")
  endif()
  if(NOT sources)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_support.cpp)
  add_executable(${name} ${sources} ${support})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  zelvan_warnings(${name})
  if(CMAKE_CROSSCOMPILING)
    # Under Wine every process start costs about a second: one CTest test per program.
    add_test(NAME ${name} COMMAND ${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL})
  else()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
      PROPERTIES LABELS ${ARG_LABEL}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Links mimalloc into a program so that it replaces the C library's malloc for the whole
# process. A forwarded query makes a few dozen small allocations (coroutine frames, handlers,
# the decoded messages); glibc's malloc spent about 6 000 instructions on them per UDP query,
# mimalloc about a third of that. Windows' own heap is already of that kind, and sanitizer
# builds keep the allocator their runtime provides. common/fast_malloc/mimalloc.cpp comes with
# it: mimalloc's settings, and how release_free_memory (common/memory.hpp) reaches it.
function(zelvan_fast_malloc target)
  if(WIN32 OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  find_library(ZELVAN_MIMALLOC_LIBRARY NAMES mimalloc REQUIRED)
  # Nothing calls into it by name: keep the linker from dropping it as unneeded.
  target_link_libraries(${target} PRIVATE
    "-Wl,--push-state,--no-as-needed" ${ZELVAN_MIMALLOC_LIBRARY} "-Wl,--pop-state")
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/common/fast_malloc/mimalloc.cpp)
endfunction()
