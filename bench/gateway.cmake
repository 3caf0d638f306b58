# SPDX-License-Identifier: MIT
# Measuring programs of the gateway parts of tessal-host:
#   tessal-mqtt-bench     Google Benchmark: CPU per value the MQTT bridge publishes
#   tessal-mqtt-latency   from a register change in the simulator to its message at a subscriber
#   tessal-bounded-state-bench  polling rate and memory of tessal-host before and after a long
#                         /set flood
if(NOT TARGET tessal_host_cli)
  return()
endif()
get_target_property(NT_HOST_DEFS tessal_host_mqtt INTERFACE_COMPILE_DEFINITIONS)
if(NOT "NT_HOST_MQTT=1" IN_LIST NT_HOST_DEFS)
  return()
endif()
add_executable(tessal-mqtt-bench mqtt_publish_bench.cpp)
target_link_libraries(tessal-mqtt-bench PRIVATE tessal_host_cli benchmark::benchmark)

add_executable(tessal-gateway-bench gateway_bench.cpp)
target_include_directories(tessal-gateway-bench PRIVATE ${NT_MOSQUITTO_INCLUDE_DIR})
target_link_libraries(tessal-gateway-bench PRIVATE ${NT_QT}::Core ${NT_MOSQUITTO_LIBRARY})

add_executable(tessal-bounded-state-bench bounded_state_bench.cpp)
target_link_libraries(tessal-bounded-state-bench PRIVATE ${NT_QT}::Core)
