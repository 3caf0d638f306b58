# SPDX-License-Identifier: MIT
# What the Windows package holds: the DLL with its import library and headers, the Qt DLLs, the
# host program, the simulator with libmodbus's DLL, the examples, the documents that apply, and the
# licence texts that the LGPL of Qt and libmodbus asks to ship with their DLLs.
#   cpack --config <build>/CPackConfig.cmake   ->  Norvad-Tessal-<version>-win32.zip

install(TARGETS Norvad-Tessal RUNTIME DESTINATION . ARCHIVE DESTINATION lib)
install(FILES include/norvad_tessal.h include/norvad_tessal_export.h DESTINATION include)
if(TARGET tessal-host)
  install(TARGETS tessal-host RUNTIME DESTINATION .)
  install(FILES host/demo-project.json DESTINATION .)
endif()
get_property(nt_qt_dlls GLOBAL PROPERTY NT_QT_DLLS)
install(FILES ${nt_qt_dlls} DESTINATION .)

# The demo: the simulator on TCP with libmodbus's DLL and licence, and the example hosts.
if(TARGET tessal-plcsim)
  install(TARGETS tessal-plcsim RUNTIME DESTINATION .)
  install(FILES ${NT_MODBUS_DLL} DESTINATION .)
  install(DIRECTORY ${NT_WINDOWS_MODBUS_PREFIX}/licenses/ DESTINATION licenses/libmodbus)
  install(FILES docs/SIMULATOR.md DESTINATION docs)
endif()
install(TARGETS minimal_host one_shot_read RUNTIME DESTINATION .)
install(FILES examples/tcp_line.h examples/minimal_host.cpp examples/one_shot_read.cpp
  DESTINATION examples)

# The documents that apply to this package: its own README, the reference of the exports and
# the host program's manual (the Linux build's README, gateway and build documents do not).
install(FILES windows/README.md LICENSE DESTINATION .)
install(FILES docs/HOST_API.md DESTINATION docs)
if(TARGET tessal-host)
  install(FILES docs/HOST.md DESTINATION docs)
endif()

# The cross-built Qt keeps Qt's licence texts in <prefix>/licenses (windows/qt.sh puts them there).
get_filename_component(nt_qt_prefix "${Qt5Core_DIR}/../../.." ABSOLUTE)
set(NT_QT_LICENSE_DIR "${nt_qt_prefix}/licenses" CACHE PATH "Qt's licence texts, for the package")
if(EXISTS "${NT_QT_LICENSE_DIR}")
  install(DIRECTORY "${NT_QT_LICENSE_DIR}/" DESTINATION licenses/Qt)
else()
  message(WARNING "No Qt licence texts in ${NT_QT_LICENSE_DIR}: the package would lack them")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Norvad-Tessal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "Norvad-Tessal-${PROJECT_VERSION}-win32")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
