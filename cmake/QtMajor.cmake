# SPDX-License-Identifier: MIT
# The Qt major the project builds against: -DNT_QT_VERSION=5 (the default: the host ABI) or 6.
#
# ${NT_QT} is the package prefix (Qt5 or Qt6); targets are named ${NT_QT}::Core, ${NT_QT}::SerialPort.
# The library's records hold QString and QByteArray by value and its functions take them by pointer,
# so a host must use the same major as the library it loads. The Qt 6 library therefore has a name
# of its own (${NT_LIBRARY_NAME}: libNorvad-Tessal-qt6.so, Norvad-Tessal-qt6.dll), and so have its
# CMake package, pkg-config module and Debian packages.
set(NT_QT_VERSION 5 CACHE STRING "Qt major version to build against (5 or 6)")
set_property(CACHE NT_QT_VERSION PROPERTY STRINGS 5 6)
if(NT_QT_VERSION STREQUAL "5")
  set(NT_QT_MINIMUM 5.12)
  set(NT_LIBRARY_NAME Norvad-Tessal)
elseif(NT_QT_VERSION STREQUAL "6")
  set(NT_QT_MINIMUM 6.2)
  set(NT_LIBRARY_NAME Norvad-Tessal-qt6)
else()
  message(FATAL_ERROR "NT_QT_VERSION must be 5 or 6, not \"${NT_QT_VERSION}\"")
endif()
set(NT_QT Qt${NT_QT_VERSION})
find_package(${NT_QT} ${NT_QT_MINIMUM} REQUIRED COMPONENTS Core)
message(STATUS "Building against Qt ${${NT_QT}Core_VERSION} (NT_QT_VERSION=${NT_QT_VERSION})")
