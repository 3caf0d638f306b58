# SPDX-License-Identifier: MIT
# Checks that the Windows package holds what a user of the DLL needs, and Qt's licence texts.
#
# Usage: cmake -DZIP=<Norvad-Tessal-<version>-win32.zip> -P check_package.cmake

cmake_minimum_required(VERSION 3.16)

set(expected
  Norvad-Tessal.dll Qt5Core.dll lib/libNorvad-Tessal.dll.a
  include/norvad_tessal.h include/norvad_tessal_export.h
  tessal-host.exe demo-project.json
  tessal-plcsim.exe libmodbus-5.dll minimal_host.exe one_shot_read.exe
  examples/minimal_host.cpp examples/one_shot_read.cpp examples/tcp_line.h
  README.md LICENSE docs/HOST_API.md docs/HOST.md docs/SIMULATOR.md
  licenses/Qt/LICENSE.LGPL3 licenses/Qt/LICENSE.GPL3 licenses/Qt/LICENSE.GPL2
  licenses/Qt/qtbase.copyright
  licenses/libmodbus/COPYING.LESSER licenses/libmodbus/libmodbus.copyright)
# Documents of the Linux build that do not apply here.
set(unwanted docs/GATEWAY.md docs/WINDOWS.md docs/PERFORMANCE.md docs/RELIABILITY.md)
# What the package's README must not tell a Windows user to run or open.
set(linux_words "./run" "apt" "sudo" "/dev/" ".so" "--link" "cmake -S" "mosquitto")

get_filename_component(ZIP "${ZIP}" ABSOLUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${ZIP}: ${err}")
endif()
string(REGEX REPLACE "\\.zip$" "" top "${ZIP}")
get_filename_component(top "${top}" NAME)
string(REPLACE "\n" ";" entries "${out}")

set(missing)
foreach(name IN LISTS expected)
  if(NOT "${top}/${name}" IN_LIST entries)
    list(APPEND missing ${name})
  endif()
endforeach()
set(extra)
foreach(name IN LISTS unwanted)
  if("${top}/${name}" IN_LIST entries)
    list(APPEND extra ${name})
  endif()
endforeach()
if(missing OR extra)
  message(FATAL_ERROR "${ZIP} lacks:\n  ${missing}\nholds what does not apply:\n  ${extra}")
endif()

# The README, read from the zip.
get_filename_component(scratch "${ZIP}" DIRECTORY)
set(scratch "${scratch}/check-package-readme")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} "${top}/README.md"
                WORKING_DIRECTORY "${scratch}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot extract README.md from ${ZIP}")
endif()
file(READ "${scratch}/${top}/README.md" readme)
file(REMOVE_RECURSE "${scratch}")
foreach(word IN LISTS linux_words)
  string(FIND "${readme}" "${word}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${ZIP}: README.md names a Linux command or file: \"${word}\"")
  endif()
endforeach()
if(NOT readme MATCHES "tessal-plcsim.exe --listen tcp://127.0.0.1:([0-9]+)")
  message(FATAL_ERROR "${ZIP}: README.md shows no demo with tessal-plcsim.exe")
endif()
if(NOT readme MATCHES "tessal-host.exe [^\n]*--port tcp://127.0.0.1:${CMAKE_MATCH_1}")
  message(FATAL_ERROR "${ZIP}: README.md does not show tessal-host.exe polling the simulator")
endif()
list(LENGTH entries n)
message(STATUS "${ZIP}: ${n} entries, all that a user of the DLL needs")
