# Shared build rules. Sources are globbed per folder so that adding a file
# needs no edit of a shared list.

# Warnings are errors in our own code (third-party code is not built with these).
set(TOV_WARNINGS -Wall -Wextra -Werror)
if(TOV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TOV_FUZZ)
  # Every library gets coverage instrumentation; only fuzz targets link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(tov_add_folder dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# tov_library(NAME <target> [SHARED] [DEPS <targets...>])
# A static library of every .cc below the current folder, excluding the
# folder's own programs (main_*.cc). SHARED makes it one shared library per
# process (the platform layer), every symbol exported.
# System code is built without exceptions: failures are return values.
function(tov_library)
  cmake_parse_arguments(A "SHARED" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main_[^/]*\\.cc$")
  if(NOT srcs)
    # A folder of headers only.
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    return()
  endif()
  if(A_SHARED)
    add_library(${A_NAME} SHARED ${srcs})
    set_target_properties(${A_NAME} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  else()
    add_library(${A_NAME} STATIC ${srcs})
  endif()
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${TOV_WARNINGS} -fno-exceptions)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# tov_program(NAME <target> SOURCES <files...> DEPS <targets...>)
function(tov_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${TOV_WARNINGS} -fno-exceptions)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()

# tov_tests(DEPS <targets...>): one GoogleTest program per *_test.cc in the
# current folder, registered with CTest. Each test case runs with a hard
# time-out so that a hung event loop fails one test, not the suite.
function(tov_tests)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    set(target ${folder}_${name})
    add_executable(${target} ${t})
    target_compile_options(${target} PRIVATE ${TOV_WARNINGS})
    target_link_libraries(${target} PRIVATE ${A_DEPS} tov_testsupport GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
endfunction()

# tov_benchmarks(DEPS <targets...>): one program per *_bench.cc.
function(tov_benchmarks)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  foreach(b ${benches})
    get_filename_component(name ${b} NAME_WE)
    add_executable(${name} ${b})
    target_compile_options(${name} PRIVATE ${TOV_WARNINGS})
    target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  endforeach()
endfunction()

# tov_fuzzer(NAME <target> SOURCE <file> DEPS <targets...>)
function(tov_fuzzer)
  cmake_parse_arguments(A "" "NAME;SOURCE" "DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCE})
  target_compile_options(${A_NAME} PRIVATE ${TOV_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()

# Device file names: every deliverable (and test program) that tovdevice
# install links into the root's "\Windows" is listed in one table,
# <build>/device_files.txt, one line per file:
#   <device file name> TAB <host file> TAB <exported names, blank-separated, or ->
# tov_device_file(<target> <device file name>) adds a program,
# tov_device_data_file a built file that is no target; tov_module adds its
# library itself.
set_property(GLOBAL PROPERTY TOV_DEVICE_FILES "")
set(TOV_DEVICE_FILES_TABLE ${CMAKE_BINARY_DIR}/device_files.txt)

function(tov_device_file target device_name)
  set_property(GLOBAL APPEND PROPERTY TOV_DEVICE_FILES "${device_name}|${target}|-")
endfunction()

# tov_device_data_file(<host file> <device file name>): a file the build
# makes that is no target of its own (the language library's resource text).
function(tov_device_data_file host_file device_name)
  set_property(GLOBAL APPEND PROPERTY TOV_DEVICE_FILES "${device_name}|@${host_file}|-")
endfunction()

function(tov_write_device_table)
  get_property(rows GLOBAL PROPERTY TOV_DEVICE_FILES)
  set(content "")
  foreach(row ${rows})
    string(REPLACE "|" ";" f "${row}")
    list(GET f 0 device_name)
    list(GET f 1 target)
    list(GET f 2 exports)
    string(REPLACE "," " " exports "${exports}")
    if(target MATCHES "^@")
      string(SUBSTRING "${target}" 1 -1 host_file)
    else()
      set(host_file "$<TARGET_FILE:${target}>")
    endif()
    string(APPEND content "${device_name}\t${host_file}\t${exports}\n")
  endforeach()
  file(GENERATE OUTPUT ${TOV_DEVICE_FILES_TABLE} CONTENT "${content}")
endfunction()
# Written once every folder has added its files.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tov_write_device_table)

# tov_module(NAME <target> FILE <device file name> SOURCES <files...>
#            DEPS <targets...> EXPORTS <names...>)
# A deliverable library: a shared object built with hidden visibility and a
# version script made from its export list, so that it exports exactly its
# extern "C" names and nothing of the static libraries it carries.
function(tov_module)
  cmake_parse_arguments(A "" "NAME;FILE" "SOURCES;DEPS;EXPORTS" ${ARGN})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.exports)
  list(JOIN A_EXPORTS ";\n    " globals)
  file(WRITE ${script} "{\n  global:\n    ${globals};\n  local: *;\n};\n")
  add_library(${A_NAME} MODULE ${A_SOURCES})
  set_target_properties(${A_NAME} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                             LINK_DEPENDS ${script})
  target_compile_options(${A_NAME} PRIVATE ${TOV_WARNINGS} -fno-exceptions)
  target_link_options(${A_NAME} PRIVATE -Wl,--version-script=${script})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  list(JOIN A_EXPORTS "," export_list)
  set_property(GLOBAL APPEND PROPERTY TOV_DEVICE_FILES "${A_FILE}|${A_NAME}|${export_list}")
endfunction()
