# SPDX-License-Identifier: MIT
# Checks that the library exports exactly the host interface: the thirteen functions under
# their plain names and the two constructor symbols of NorvadTessal, and nothing else of ours.
#
# Usage: cmake -DNM=<nm> -DLIBRARY=<libNorvad-Tessal.so> -P check_symbols.cmake
#        cmake -DOBJDUMP=<objdump> -DLIBRARY=<Norvad-Tessal.dll> -P check_symbols.cmake

cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ExportNames.cmake)
set(expected ${NT_EXPORTED_FUNCTIONS} ${NT_EXPORTED_CONSTRUCTORS})

# Symbols the linker defines in every shared object.
set(toolchain _init _fini __bss_start _edata _end)

if(OBJDUMP)
  # A DLL: the names of its export table, "\t[   n] name" lines of objdump -p, put in the form
  # of nm's lines; the linker adds nothing there.
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(tool ${OBJDUMP})
  string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" rows "${out}")
  set(out "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${row}")
    string(APPEND out "0 T ${name}\n")
  endforeach()
  set(toolchain)
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(tool ${NM})
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${tool} failed on ${LIBRARY}: ${err}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(found)
set(unexpected)
foreach(line IN LISTS lines)
  # "<value> <type> <name>"; strip a symbol version if nm prints one.
  if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(name IN_LIST expected)
    list(APPEND found ${name})
  elseif(name IN_LIST toolchain)
  else()
    list(APPEND unexpected ${name})
  endif()
endforeach()

set(missing)
foreach(name IN LISTS expected)
  if(NOT name IN_LIST found)
    list(APPEND missing ${name})
  endif()
endforeach()

if(missing OR unexpected)
  string(REPLACE ";" "\n  " missing_text "${missing}")
  string(REPLACE ";" "\n  " unexpected_text "${unexpected}")
  message(FATAL_ERROR "Export table of ${LIBRARY} differs from the host interface.\n"
                      "Missing:\n  ${missing_text}\nUnexpected:\n  ${unexpected_text}")
endif()
list(LENGTH found n)
message(STATUS "${n} exported symbols, as expected")
