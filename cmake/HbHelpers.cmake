# hb_forbid_includes(DIR <dir> PATTERN <regex> WHY <text>)
# Fails the configure step when a source file below DIR includes a header matching PATTERN.
# Keeps the dependency rule honest: core code must never reach for the platform.
function(hb_forbid_includes)
  cmake_parse_arguments(A "" "DIR;PATTERN;WHY" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${A_DIR}/*.h ${A_DIR}/*.cc ${A_DIR}/*.cpp ${A_DIR}/*.hpp)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${A_PATTERN})")
    if(lines)
      message(FATAL_ERROR "${f}: forbidden include (${A_WHY}): ${lines}")
    endif()
  endforeach()
endfunction()

# hb_test(NAME <name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
# One GoogleTest executable registered with CTest.
function(hb_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1)
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# hb_add_area_folders()
# Adds every subfolder of the current folder that has a CMakeLists.txt, in name
# order; folders named app* are skipped when the desktop client is not built.
macro(hb_add_area_folders)
  file(GLOB _hb_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _hb_children)
  foreach(_hb_child ${_hb_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_hb_child}/CMakeLists.txt)
      if(_hb_child MATCHES "^app" AND NOT HB_BUILD_APP)
        continue()
      endif()
      add_subdirectory(${_hb_child})
    endif()
  endforeach()
endmacro()

# hb_core_room(NAME <room> [USES <rooms...>] [LIBS <libs...>])
# One room of the client's core (src/app/core/<room>): a static library
# hb_app_<room> built from the folder's sources. It may include the platform-free
# ports, src/base and the rooms it USES, nothing else: the configure step fails
# when it reaches for the platform or for a room it does not declare, so the
# dependency graph between rooms stays the one written here.
set(HB_CORE_ROOMS text settings servers dictation history hotkeys local_server shell ui cli)
function(hb_core_room)
  cmake_parse_arguments(A "" "NAME" "USES;LIBS" ${ARGN})
  set(foreign ${HB_CORE_ROOMS})
  list(REMOVE_ITEM foreign ${A_NAME} ${A_USES})
  set(pattern "Q[A-Za-z]|X11/|pulse/|curl/|soxr|sys/|netinet/|arpa/|unistd|net/|server/|app/linux/|app/qt/|base/subprocess")
  if(foreign)
    list(JOIN foreign "/|app/core/" others)
    string(APPEND pattern "|app/core/${others}/")
  endif()
  hb_forbid_includes(DIR ${CMAKE_CURRENT_SOURCE_DIR} PATTERN "${pattern}"
    WHY "the core never sees the platform, and ${A_NAME}/ uses only: ${A_USES}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(hb_app_${A_NAME} STATIC ${sources})
  target_include_directories(hb_app_${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  list(TRANSFORM A_USES PREPEND hb_app_ OUTPUT_VARIABLE uses)
  target_link_libraries(hb_app_${A_NAME} PUBLIC hb_base hb_app_ports ${uses} ${A_LIBS})
endfunction()
