# Helpers shared by every package's CMakeLists.txt.
#
# ostrel_package(NAME SOURCES a.cpp b.cpp DEPS base other LIBS extra)
#   One static library per package. Files named *_windows.cpp are built only for Windows,
#   *_posix.cpp only for the host; the portable files always.
# ostrel_executable(NAME SOURCES main.cpp x_windows.cpp DEPS pkg ... LIBS extra)
#   One program, its sources chosen by platform as a package's are.
# ostrel_test(NAME SOURCES x_test.cpp DEPS pkg ... LIBS extra)
#   One GoogleTest program, registered with CTest (under Wine for the Windows build).

function(_ostrel_platform_filter out)
  set(result)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "_windows(_test)?\\.cpp$")
      if(WIN32)
        list(APPEND result ${f})
      endif()
    elseif(f MATCHES "_posix(_test)?\\.cpp$")
      if(NOT WIN32)
        list(APPEND result ${f})
      endif()
    else()
      list(APPEND result ${f})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(ostrel_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  _ostrel_platform_filter(srcs ${P_SOURCES})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${P_DEPS} ${P_LIBS})
endfunction()

function(ostrel_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  _ostrel_platform_filter(srcs ${E_SOURCES})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${E_DEPS} ${E_LIBS})
endfunction()

function(ostrel_setup_gtest)
  if(WIN32)
    # Debian ships GoogleTest as source; the MinGW build compiles it.
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(t gtest gtest_main gmock gmock_main)
      target_compile_options(${t} PRIVATE -Wno-error)
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
endfunction()

function(ostrel_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  ostrel_executable(${name} SOURCES ${T_SOURCES} DEPS ${T_DEPS} LIBS ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Every test's name is printed, so the output of a failed or hung binary says where it was.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# Windows: the system DLLs that are not KnownDLLs (userenv, winhttp, wtsapi32) are delay-loaded,
# so that nothing is loaded before main, which limits the DLL search to System32
# (base::RestrictDllSearch); a DLL of that name beside the executable is then never taken. Each
# gets an import library for delay loading, made here from MinGW's own import library, under the
# library's own name: every target that links "winhttp" links it.
function(ostrel_delay_load_system_dlls)
  string(REPLACE "windres" "dlltool" _dlltool ${CMAKE_RC_COMPILER})
  string(REPLACE "windres" "nm" _nm ${CMAKE_RC_COMPILER})
  set(_dir ${CMAKE_BINARY_DIR}/delayimp)
  file(MAKE_DIRECTORY ${_dir})
  foreach(_dll userenv winhttp wtsapi32)
    find_library(_implib_${_dll} NAMES lib${_dll}.a REQUIRED NO_CACHE)
    execute_process(COMMAND ${_nm} ${_implib_${_dll}} OUTPUT_VARIABLE _syms COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_]+" _imps "${_syms}")
    set(_def "LIBRARY ${_dll}.dll\nEXPORTS\n")
    foreach(_i IN LISTS _imps)
      string(REPLACE " I __imp_" "" _name "${_i}")
      string(APPEND _def "${_name}\n")
    endforeach()
    file(WRITE ${_dir}/${_dll}.def "${_def}")
    execute_process(COMMAND ${_dlltool} --input-def ${_dir}/${_dll}.def --output-delaylib ${_dir}/lib${_dll}_delay.a
                    COMMAND_ERROR_IS_FATAL ANY)
    add_library(${_dll} STATIC IMPORTED GLOBAL)
    set_target_properties(${_dll} PROPERTIES IMPORTED_LOCATION ${_dir}/lib${_dll}_delay.a)
  endforeach()
endfunction()
