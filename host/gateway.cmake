# The gateway parts of tessal-host, added to tessal_host_core:
#   typed values (engineering values of the project's variables)   always
#   the MQTT bridge (--mqtt), on libmosquitto                       where libmosquitto is found
# A build without libmosquitto (the Windows cross build, say) makes tessal-host without --mqtt.
target_sources(tessal_host_core PRIVATE typed_value.cpp)
