# SPDX-License-Identifier: MIT
# The gateway parts of tessal-host, added to tessal_host_core:
#   typed values (engineering values of the project's variables)   always
#   the MQTT bridge (--mqtt), on libmosquitto                       where libmosquitto is found
# A build without libmosquitto (the Windows cross build, say) makes tessal-host without --mqtt.
target_sources(tessal_host_core PRIVATE typed_value.cpp)
target_sources(tessal_host_core PRIVATE value_quality.cpp gateway_cli.cpp)

# find_path/find_library rather than pkg-config: they follow a cross toolchain's search rules,
# so that a cross build never picks up the build machine's library.
find_path(NT_MOSQUITTO_INCLUDE_DIR mosquitto.h)
find_library(NT_MOSQUITTO_LIBRARY NAMES mosquitto)
if(NT_MOSQUITTO_INCLUDE_DIR AND NT_MOSQUITTO_LIBRARY)
  target_sources(tessal_host_core PRIVATE mqtt_options.cpp mqtt_payload.cpp mqtt_bridge.cpp)
  target_include_directories(tessal_host_core PRIVATE ${NT_MOSQUITTO_INCLUDE_DIR})
  target_link_libraries(tessal_host_core PUBLIC ${NT_MOSQUITTO_LIBRARY})
  target_compile_definitions(tessal_host_core PUBLIC NT_HOST_MQTT=1)
  message(STATUS "tessal-host: MQTT bridge on ${NT_MOSQUITTO_LIBRARY}")
else()
  message(STATUS "tessal-host: libmosquitto not found; built without --mqtt")
endif()

# The line over TCP (--port tcp://HOST:PORT), on Qt Network. Not on Windows, where tessal-host
# needs Qt Core alone.
if(NOT WIN32)
  find_package(${NT_QT} ${NT_QT_MINIMUM} QUIET COMPONENTS Network)
endif()
if(TARGET ${NT_QT}::Network)
  target_sources(tessal_host_core PRIVATE tcp_line.cpp)
  target_link_libraries(tessal_host_core PUBLIC ${NT_QT}::Network)
  target_compile_definitions(tessal_host_core PUBLIC NT_HOST_TCP=1)
else()
  message(STATUS "tessal-host: Qt Network not found; built without tcp:// lines")
endif()
