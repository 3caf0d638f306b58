# SPDX-License-Identifier: MIT
# What the Windows package holds: the DLL with its import library and headers, the Qt DLLs and
# the host program, the docs, and the licence texts that Qt's LGPL asks to ship with Qt.
#   cpack --config <build>/CPackConfig.cmake   ->  Norvad-Tessal-<version>-win32.zip

install(TARGETS Norvad-Tessal RUNTIME DESTINATION . ARCHIVE DESTINATION lib)
install(FILES include/norvad_tessal.h include/norvad_tessal_export.h DESTINATION include)
if(TARGET tessal-host)
  install(TARGETS tessal-host RUNTIME DESTINATION .)
endif()
get_property(nt_qt_dlls GLOBAL PROPERTY NT_QT_DLLS)
install(FILES ${nt_qt_dlls} DESTINATION .)

file(GLOB nt_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${nt_docs} DESTINATION docs)
install(FILES README.md LICENSE DESTINATION .)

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
