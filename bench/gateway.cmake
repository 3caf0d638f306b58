# SPDX-License-Identifier: MIT
# Measuring programs of the gateway parts of tessal-host:
#   tessal-mqtt-bench     Google Benchmark: CPU per value the MQTT bridge publishes
#   tessal-mqtt-latency   from a register change in the simulator to its message at a subscriber
#   tessal-mqtt-cost      CPU of the whole host process per published value, end to end
#   tessal-sparkplug-bench  CPU per published metric end to end: JSON and Sparkplug B
#   tessal-site-bench     scan rate of one line at --interval 1000; a site of 32 lines on one machine
#   tessal-bounded-state-bench  polling rate and memory of tessal-host before and after a long
#                         /set flood
#   tessal-qos1-memory-bench  the host's memory while the line offers ten times what the broker
#                         takes at QoS 1
#   tessal-store-bench    store and forward: an outage of ten minutes at 1000 changed values a
#                         second, the catch-up, live latency meanwhile, CPU with the store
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

add_executable(tessal-mqtt-cost mqtt_cost.cpp)
target_include_directories(tessal-mqtt-cost PRIVATE ${NT_MOSQUITTO_INCLUDE_DIR})
target_link_libraries(tessal-mqtt-cost PRIVATE ${NT_QT}::Core ${NT_MOSQUITTO_LIBRARY})
if(TARGET tessal_sparkplug)
  add_executable(tessal-sparkplug-bench sparkplug_bench.cpp)
  target_include_directories(tessal-sparkplug-bench PRIVATE ${NT_MOSQUITTO_INCLUDE_DIR})
  target_link_libraries(tessal-sparkplug-bench PRIVATE tessal_sparkplug ${NT_MOSQUITTO_LIBRARY})
endif()

# tessal-site-bench: one line at --interval 1000 (requests per second), then a site of 32 lines,
# 32 hosts and one broker on this machine (every value right, RSS and CPU per line).
add_executable(tessal-site-bench site_bench.cpp)
target_include_directories(tessal-site-bench PRIVATE ${NT_MOSQUITTO_INCLUDE_DIR})
target_link_libraries(tessal-site-bench PRIVATE ${NT_QT}::Core ${NT_MOSQUITTO_LIBRARY})

# tessal-store-bench: store and forward (--store) through an outage of ten minutes.
if(TARGET tessal_host_store)
  add_executable(tessal-store-bench store_bench.cpp)
  target_include_directories(tessal-store-bench PRIVATE ${NT_MOSQUITTO_INCLUDE_DIR}
    ${PROJECT_SOURCE_DIR}/tests/e2e/support ${PROJECT_SOURCE_DIR}/tests/host)
  target_link_libraries(tessal-store-bench PRIVATE tessal_host_cli ${NT_MOSQUITTO_LIBRARY})
endif()

add_executable(tessal-bounded-state-bench bounded_state_bench.cpp)
target_link_libraries(tessal-bounded-state-bench PRIVATE ${NT_QT}::Core)

add_executable(tessal-qos1-memory-bench qos1_memory_bench.cpp)
target_link_libraries(tessal-qos1-memory-bench PRIVATE ${NT_QT}::Core)
