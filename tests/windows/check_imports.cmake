# SPDX-License-Identifier: MIT
# Checks the DLLs that a Windows binary imports: exactly the non-system DLLs given (Qt's), and
# otherwise only DLLs of Windows itself. A MinGW runtime DLL (libgcc_s_*, libstdc++-*,
# libwinpthread-*) or anything else would have to be shipped beside the binary.
#
# Usage: cmake -DOBJDUMP=<objdump> -DBINARY=<file> -DNEEDS=Qt5Core.dll,... -P check_imports.cmake

cmake_minimum_required(VERSION 3.16)

# DLLs that every Windows installation has.
set(system_dlls
  kernel32.dll user32.dll advapi32.dll msvcrt.dll shell32.dll ole32.dll oleaut32.dll
  ws2_32.dll wsock32.dll mpr.dll netapi32.dll userenv.dll version.dll winmm.dll setupapi.dll ntdll.dll
  bcrypt.dll crypt32.dll shlwapi.dll)

execute_process(COMMAND ${OBJDUMP} -p ${BINARY}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${BINARY}: ${err}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${out}")

string(TOLOWER "${NEEDS}" needs)
string(REPLACE "," ";" needs "${needs}")
set(found)
set(unexpected)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(lower IN_LIST needs)
    list(APPEND found ${lower})
  elseif(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND unexpected ${name})
  endif()
endforeach()

set(missing)
foreach(name IN LISTS needs)
  if(NOT name IN_LIST found)
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing OR unexpected)
  message(FATAL_ERROR "Imports of ${BINARY}:\n  missing: ${missing}\n  not allowed: ${unexpected}")
endif()
list(LENGTH lines n)
if(NEEDS)
  message(STATUS "${BINARY}: ${n} imported DLLs: ${NEEDS} and Windows' own")
else()
  message(STATUS "${BINARY}: ${n} imported DLLs, all Windows' own")
endif()
