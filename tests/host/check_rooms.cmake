# SPDX-License-Identifier: MIT
# The include rule of tessal-host's rooms:
#   line <- engine <- {broker, store} <- {mqtt, sparkplug}   engine <- {http, cli}   cli: every room
# A file of a room includes only its own room and the rooms to its left, so that no two rooms
# include each other (the JSON topics and Sparkplug B share the broker client and the store,
# never each other; the store knows no broker, the page neither); the live view and the stop
# signal are included from cli/ and its tests only.
# Run as: cmake -DSOURCE_DIR=<the repository> -P check_rooms.cmake
cmake_minimum_required(VERSION 3.16)
set(rooms line engine broker store mqtt sparkplug http cli)
set(allowed_line line)
set(allowed_engine line engine)
set(allowed_broker line engine broker)
set(allowed_store line engine store)
set(allowed_mqtt line engine broker store mqtt)
set(allowed_sparkplug line engine broker store sparkplug)
set(allowed_http line engine http)
set(allowed_cli ${rooms})
list(JOIN rooms "|" room_names)
set(problems "")
foreach(room IN LISTS rooms)
  file(GLOB_RECURSE files ${SOURCE_DIR}/host/${room}/*.h ${SOURCE_DIR}/host/${room}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" target "${line}")
      string(REGEX MATCH "^[^/]+" first "${target}")
      if(first MATCHES "^(${room_names})$")
        if(NOT first IN_LIST allowed_${room})
          file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
          list(APPEND problems "${rel}: includes ${target}, above its room ${room}/")
        endif()
      elseif(NOT target MATCHES "^(core/protocol_numbers\\.h|norvad_tessal\\.h|output_file\\.h)$")
        # Every include of the host's own files names its room.
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
        list(APPEND problems "${rel}: includes \"${target}\" without its room")
      endif()
    endforeach()
  endforeach()
endforeach()
# The live view and the stop signal belong to the command line.
file(GLOB_RECURSE others ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp ${SOURCE_DIR}/fuzz/*.cpp
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/tests/*.cpp)
foreach(file IN LISTS others)
  if(file MATCHES "/host/cli/|/tests/host/cli/|/tests/windows/")
    continue()
  endif()
  file(STRINGS ${file} hits REGEX "#[ \t]*include[ \t]*\"cli/(live_view|stop_signal)\\.h\"")
  if(hits)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
    list(APPEND problems "${rel}: includes the live view or the stop signal outside cli/")
  endif()
endforeach()
# One write admission (engine/write_admission.h) decides everything about a write: no front end
# (any room above engine/) reads whether a variable is writable, the project's writeMode, or
# whether a write fits the driver's write list, in its code (comments and texts aside).
file(GLOB_RECURSE front_ends ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp)
foreach(file IN LISTS front_ends)
  if(file MATCHES "/host/(line|engine)/")
    continue()
  endif()
  file(STRINGS ${file} lines REGEX
       "writableByGateway|writeMode|writesReachPlc|fitRefusal|writePieces|kDriverWriteListCapacity")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" "\"\"" code "${line}")
    string(REGEX REPLACE "//.*$" "" code "${code}")
    if(code MATCHES
       "writableByGateway|writeMode|writesReachPlc|fitRefusal|writePieces|kDriverWriteListCapacity")
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
      string(STRIP "${line}" shown)
      list(APPEND problems "${rel}: decides about a write itself, not through the write admission: ${shown}")
    endif()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "the rooms' include rule is broken:\n  ${text}")
endif()
message(STATUS "host rooms: every include follows line <- engine <- {broker, store} <- {mqtt, sparkplug}, "
               "engine <- {http, cli}")
