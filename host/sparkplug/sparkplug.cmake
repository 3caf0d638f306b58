# SPDX-License-Identifier: MIT
# Sparkplug B's own parts for tessal-host: the payload schema (sparkplug_b.proto, compiled with
# protoc), the topics, the payloads and the session, as the static library tessal_sparkplug,
# which knows neither the broker nor the poller. Built where protobuf is found: the Windows cross
# build has none, and its tessal-host has no Sparkplug (as it has no MQTT). Included by
# host/sparkplug/CMakeLists.txt, and by fuzz/CMakeLists.txt for the command reader.
find_package(Protobuf QUIET)
if(Protobuf_FOUND AND Protobuf_PROTOC_EXECUTABLE AND TARGET protobuf::libprotobuf)
  add_library(tessal_sparkplug STATIC
    ${CMAKE_CURRENT_LIST_DIR}/sparkplug_topics.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sparkplug_payload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sparkplug_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sparkplug_b.proto)
  # The generated code is included as "sparkplug/sparkplug_b.pb.h", in the room it belongs to.
  set(nt_sparkplug_generated ${CMAKE_CURRENT_BINARY_DIR}/sparkplug_generated)
  file(MAKE_DIRECTORY ${nt_sparkplug_generated}/sparkplug)
  protobuf_generate(TARGET tessal_sparkplug LANGUAGE cpp APPEND_PATH
                    IMPORT_DIRS ${CMAKE_CURRENT_LIST_DIR}
                    PROTOC_OUT_DIR ${nt_sparkplug_generated}/sparkplug)
  target_include_directories(tessal_sparkplug PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..
                             ${nt_sparkplug_generated})
  target_link_libraries(tessal_sparkplug PUBLIC ${NT_QT}::Core protobuf::libprotobuf)
  # Outside text (command names, device ids) is quoted as everywhere in tessal-host
  # (engine/outside_text.h): from the engine's library where it is built, else (the fuzz build)
  # compiled in.
  if(TARGET tessal_host_engine)
    target_link_libraries(tessal_sparkplug PUBLIC tessal_host_engine)
  else()
    target_sources(tessal_sparkplug PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../engine/outside_text.cpp)
  endif()
  set_target_properties(tessal_sparkplug PROPERTIES POSITION_INDEPENDENT_CODE ON)
  message(STATUS "tessal-host: Sparkplug B on protobuf ${Protobuf_VERSION}")
else()
  message(STATUS "tessal-host: protobuf not found; built without Sparkplug B")
endif()
