# SPDX-License-Identifier: MIT
# Debian packages with CPack, one per install component (cmake/Install.cmake):
#
#   cpack -G DEB --config <build>/CPackConfig.cmake      (what `./run package` does)
#
# Dependencies on shared libraries (Qt, libmodbus, libc) are computed by dpkg-shlibdeps; only what
# no binary records is written here: the programs load the library at run time, and the
# development files need the library and Qt's own development files.
set(CPACK_PACKAGE_NAME norvad-tessal${NT_DEB_SUFFIX})
set(CPACK_PACKAGE_VENDOR "Norvad-Tessal developers")
set(CPACK_PACKAGE_CONTACT "Norvad-Tessal developers <dev@norvad-tessal.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# The packages hold what the install rules put under the configured prefix: /usr for Debian
# (`./run package` configures it so; it also gives the multiarch library directory).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_COMPONENTS_ALL runtime dev)
if(NT_PROGRAMS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file, so that whatever links the library gets a computed dependency on it in turn.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

if(NT_QT_VERSION STREQUAL "5")
  set(NT_DEB_QT_DEV qtbase5-dev)
  set(NT_DEB_QT_NAME "Qt 5")
else()
  set(NT_DEB_QT_DEV qt6-base-dev)
  set(NT_DEB_QT_NAME "Qt 6")
endif()
# Each description: its summary line, then paragraphs (CPack indents them as Debian wants).
set(NT_DEB_ABOUT
  "Norvad-Tessal is a PLC communication driver that an HMI runtime loads to talk
Modbus RTU (or sum-closed record frames) over a serial line: it keeps the
variables to poll and to write, builds and checks the frames and keeps a local
register image. The host owns the serial port. This build is for ${NT_DEB_QT_NAME}.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NT_DEB_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "PLC communication driver for HMI runtimes (${NT_DEB_QT_NAME})\n${NT_DEB_ABOUT}\n\nThis package holds the shared library.")
# The loader cache is refreshed by dpkg's trigger once per run, not by each package.
file(WRITE ${PROJECT_BINARY_DIR}/package/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${NT_DEB_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${NT_DEB_QT_DEV})
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "PLC communication driver for HMI runtimes (${NT_DEB_QT_NAME}, development files)\n${NT_DEB_ABOUT}\n\nThis package holds the header, the CMake package and the pkg-config module.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${NT_DEB_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "PLC communication driver for HMI runtimes (${NT_DEB_QT_NAME}, programs)\n${NT_DEB_ABOUT}\n\nThis package holds tessal-host, a command-line host that polls a PLC through
the driver, and tessal-plcsim, a simulated PLC on a pseudo-terminal; and the
systemd unit tessal-host@.service that runs one tessal-host per project file.")
# What the programs' package needs beside the libraries that dpkg-shlibdeps finds.
set(nt_tools_depends)
# The service unit's system user is made by the postinst (adduser, as Debian does); the running
# lines are stopped on removal and restarted after an upgrade.
if(TARGET tessal-host)
  list(APPEND nt_tools_depends adduser)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/host/service/postinst
      ${PROJECT_SOURCE_DIR}/host/service/prerm ${PROJECT_SOURCE_DIR}/host/service/postrm)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
# Both majors' programs have the same names: one of the two packages at a time.
if(NT_DEB_SUFFIX)
  set(NT_DEB_OTHER_TOOLS norvad-tessal-tools)
else()
  set(NT_DEB_OTHER_TOOLS norvad-tessal-tools-qt6)
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONFLICTS ${NT_DEB_OTHER_TOOLS})
# The commissioning page (tessal-host --http) draws its charts with Dygraphs, served from where
# libjs-dygraphs installs it; the library itself is found by dpkg-shlibdeps.
if(TARGET tessal_host_http)
  list(APPEND nt_tools_depends libjs-dygraphs)
endif()
list(JOIN nt_tools_depends ", " CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES ${NT_DEB_OTHER_TOOLS})

include(CPack)
