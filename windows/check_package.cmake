# SPDX-License-Identifier: MIT
# Checks that the Windows package holds what a user of the DLL needs, and Qt's licence texts.
#
# Usage: cmake -DZIP=<Norvad-Tessal-<version>-win32.zip> -P check_package.cmake

cmake_minimum_required(VERSION 3.16)

set(expected
  Norvad-Tessal.dll Qt5Core.dll lib/libNorvad-Tessal.dll.a
  include/norvad_tessal.h include/norvad_tessal_export.h
  tessal-host.exe
  README.md LICENSE docs/WINDOWS.md docs/HOST_API.md docs/HOST.md
  licenses/Qt/LICENSE.LGPL3 licenses/Qt/LICENSE.GPL3 licenses/Qt/LICENSE.GPL2
  licenses/Qt/qtbase.copyright)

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
if(missing)
  message(FATAL_ERROR "${ZIP} lacks:\n  ${missing}")
endif()
list(LENGTH entries n)
message(STATUS "${ZIP}: ${n} entries, all that a user of the DLL needs")
