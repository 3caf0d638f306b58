# SPDX-License-Identifier: MIT
# Install rules: `cmake --install` puts the library, its headers, the CMake package, the
# pkg-config module, the two programs, their man pages and the docs in the GNUInstallDirs places
# (POSIX systems; the Windows build packs a zip of its own), split into three components that
# become the Debian packages (cmake/Packaging.cmake):
#
#   runtime  the shared library with its SOVERSION link            libnorvad-tessal1
#   dev      headers, the unversioned link, CMake package, .pc     libnorvad-tessal-dev
#   tools    tessal-host, tessal-plcsim, their man pages,          norvad-tessal-tools
#            the service unit tessal-host@.service
#
# Everything that names the library carries the Qt major (cmake/QtMajor.cmake): the Qt 6 build
# installs libNorvad-Tessal-qt6.so.1, the CMake package NorvadTessalQt6, the pkg-config module
# norvad-tessal-qt6 and its headers under include/Norvad-Tessal-qt6, so that both majors' files
# live side by side. Both CMake packages name their target NorvadTessal::NorvadTessal.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
find_program(NT_GZIP gzip)

if(NT_QT_VERSION STREQUAL "5")
  set(NT_CMAKE_PACKAGE NorvadTessal)
  set(NT_PKGCONFIG_NAME norvad-tessal)
  set(NT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  set(NT_DEB_SUFFIX "")
else()
  set(NT_CMAKE_PACKAGE NorvadTessalQt${NT_QT_VERSION})
  set(NT_PKGCONFIG_NAME norvad-tessal-qt${NT_QT_VERSION})
  set(NT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${NT_LIBRARY_NAME})
  set(NT_DEB_SUFFIX "-qt${NT_QT_VERSION}")
endif()
set(NT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${NT_CMAKE_PACKAGE})

# Debian package of each component; each keeps its documents in share/doc/<package>, as Debian
# wants, so the two majors' packages never share a file.
set(NT_DEB_runtime libnorvad-tessal${NT_DEB_SUFFIX}${PROJECT_VERSION_MAJOR})
if(NT_DEB_SUFFIX)
  set(NT_DEB_runtime libnorvad-tessal${NT_DEB_SUFFIX}-${PROJECT_VERSION_MAJOR})
endif()
set(NT_DEB_dev libnorvad-tessal${NT_DEB_SUFFIX}-dev)
set(NT_DEB_tools norvad-tessal-tools${NT_DEB_SUFFIX})

# --- the library and what a consumer of it needs ------------------------------------------------
# A consumer includes <norvad_tessal.h> and needs Qt Core (QString and QByteArray cross the
# interface); the driver's own code stays private to the library.
target_include_directories(Norvad-Tessal INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${NT_INSTALL_INCLUDEDIR}>)
target_link_libraries(Norvad-Tessal INTERFACE ${NT_QT}::Core)
set_target_properties(Norvad-Tessal PROPERTIES EXPORT_NAME NorvadTessal
  NT_QT_MAJOR ${NT_QT_VERSION} EXPORT_PROPERTIES NT_QT_MAJOR)

install(TARGETS Norvad-Tessal EXPORT NorvadTessalTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/norvad_tessal.h include/norvad_tessal_export.h
  DESTINATION ${NT_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT NorvadTessalTargets
  NAMESPACE NorvadTessal::
  FILE NorvadTessalTargets.cmake
  DESTINATION ${NT_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(cmake/NorvadTessalConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/${NT_CMAKE_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${NT_INSTALL_CMAKEDIR}
  NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# SameMajorVersion: a consumer that asks for 2.x is told that 1.y does not fit. The library is
# native code, so a package for another architecture (32 against 64 bit) does not fit either.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/${NT_CMAKE_PACKAGE}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/${NT_CMAKE_PACKAGE}Config.cmake
              ${PROJECT_BINARY_DIR}/package/${NT_CMAKE_PACKAGE}ConfigVersion.cmake
  DESTINATION ${NT_INSTALL_CMAKEDIR} COMPONENT dev)

# The module names its prefix; it is written when installing, so that it names the prefix of that
# installation (`cmake --install --prefix DIR`), not only the one configured.
configure_file(cmake/norvad-tessal.pc.in ${PROJECT_BINARY_DIR}/package/${NT_PKGCONFIG_NAME}.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/package/${NT_PKGCONFIG_NAME}.pc.in\" nt_pc)
  string(REGEX REPLACE \"(^|\\n)prefix=[^\\n]*\" \"\\\\1prefix=\${CMAKE_INSTALL_PREFIX}\" nt_pc \"\${nt_pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/package/install/${NT_PKGCONFIG_NAME}.pc\" \"\${nt_pc}\")"
  COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/package/install/${NT_PKGCONFIG_NAME}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# --- the programs and their man pages -----------------------------------------------------------
set(NT_PROGRAMS "")
if(TARGET tessal-host)
  list(APPEND NT_PROGRAMS tessal-host)
endif()
if(TARGET tessal-plcsim)
  list(APPEND NT_PROGRAMS tessal-plcsim)
endif()
if(NT_PROGRAMS)
  install(TARGETS ${NT_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# tessal-host as a service: the systemd template (one instance per project file in the prefix's
# configuration directory, /etc/norvad-tessal for /usr) and its system user (sysusers.d; the
# package's postinst makes the same user with adduser, host/service/). The unit directory is the
# one Debian's systemd reads packages' units from, under the prefix.
set(NT_INSTALL_TIME_FILES "")
if(TARGET tessal-host)
  set(NT_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
      "Directory of systemd system units, relative to the install prefix")
  set(NT_SYSUSERSDIR lib/sysusers.d CACHE STRING
      "Directory of sysusers.d files, relative to the install prefix")
  install(FILES host/service/norvad-tessal.sysusers DESTINATION ${NT_SYSUSERSDIR}
          RENAME norvad-tessal.conf COMPONENT tools)
  list(APPEND NT_INSTALL_TIME_FILES "tessal-host@.service|${NT_SYSTEMD_UNITDIR}")
endif()

# The man pages come from the programs' own --help and --version (help2man), so they cannot drift
# from the command line. They need the programs to run on the build machine.
set(NT_MANPAGE_NAME_tessal-host "command-line host for the Norvad-Tessal PLC driver")
set(NT_MANPAGE_NAME_tessal-plcsim "simulated PLC for the Norvad-Tessal driver")
set(NT_MANPAGES "")
if(NT_PROGRAMS AND NOT CMAKE_CROSSCOMPILING)
  find_program(NT_HELP2MAN help2man)
  if(NOT NT_HELP2MAN OR NOT NT_GZIP)
    message(WARNING "help2man or gzip not found: the man pages are not built")
  else()
    # The sections that --help does not give (EXAMPLES, EXIT STATUS, FILES, SEE ALSO) come from
    # docs/man/<program>.h2m.in; the installed paths in them (@NT_MAN_...@) are filled in when
    # installing (cmake/InstallTime.cmake).
    foreach(program ${NT_PROGRAMS})
      set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
      set(include ${PROJECT_SOURCE_DIR}/docs/man/${program}.h2m.in)
      # Run through PATH so that the page shows the bare program name; no leak report of a
      # sanitized build ends up in it.
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${program}>:$ENV{PATH}"
                ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
                ${NT_HELP2MAN} --no-info --section=1 "--name=${NT_MANPAGE_NAME_${program}}"
                               --include=${include} --output=${page} ${program}
        DEPENDS ${program} ${include}
        COMMENT "Man page of ${program}"
        VERBATIM)
      list(APPEND NT_MANPAGES ${page})
      list(APPEND NT_INSTALL_TIME_FILES "${program}.1.gz|${CMAKE_INSTALL_MANDIR}/man1")
    endforeach()
    add_custom_target(nt_manpages ALL DEPENDS ${NT_MANPAGES})
  endif()
endif()

# The unit and the man pages name installed paths: they are written when installing, for the
# prefix of that installation (`cmake --install --prefix DIR`), not only the one configured.
if(NT_INSTALL_TIME_FILES)
  set(nt_out ${PROJECT_BINARY_DIR}/package/install)
  install(CODE "
    set(NT_IT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(NT_IT_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(NT_IT_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(NT_IT_DATAROOTDIR \"${CMAKE_INSTALL_DATAROOTDIR}\")
    set(NT_IT_UNITDIR \"${NT_SYSTEMD_UNITDIR}\")
    set(NT_IT_TOOLS_DOC \"${NT_DEB_tools}\")
    set(NT_IT_DEV_DOC \"${NT_DEB_dev}\")
    set(NT_IT_LIBRARY_FILE \"lib${NT_LIBRARY_NAME}.so.${PROJECT_VERSION_MAJOR}\")
    set(NT_IT_UNIT_IN \"${PROJECT_SOURCE_DIR}/host/service/tessal-host@.service.in\")
    set(NT_IT_PAGES \"${NT_MANPAGES}\")
    set(NT_IT_GZIP \"${NT_GZIP}\")
    set(NT_IT_OUT \"${nt_out}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallTime.cmake\")" COMPONENT tools)
  foreach(row IN LISTS NT_INSTALL_TIME_FILES)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 file)
    list(GET row 1 destination)
    install(FILES ${nt_out}/${file} DESTINATION ${destination} COMPONENT tools)
  endforeach()
endif()

# --- documents ----------------------------------------------------------------------------------
# The licence goes with every package (as "copyright", where Debian looks for it); the host
# interface with the development files, the programs' manuals with the programs.
# Each also gets the release's changelog entry, dated by SOURCE_DATE_EPOCH when that is set.
string(TIMESTAMP NT_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/package/changelog
  "norvad-tessal (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- Norvad-Tessal developers <dev@norvad-tessal.invalid>  ${NT_RELEASE_DATE}\n")
if(NT_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/changelog.gz
    COMMAND ${NT_GZIP} -9nkf ${PROJECT_BINARY_DIR}/package/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/package/changelog VERBATIM)
  add_custom_target(nt_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.gz)
endif()
foreach(component runtime dev tools)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NT_DEB_${component}})
  install(FILES LICENSE DESTINATION ${docdir} RENAME copyright COMPONENT ${component})
  if(NT_GZIP)
    install(FILES ${PROJECT_BINARY_DIR}/package/changelog.gz DESTINATION ${docdir}
            COMPONENT ${component})
  endif()
endforeach()
install(FILES README.md docs/HOST_API.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NT_DEB_dev} COMPONENT dev)
install(FILES examples/README.md examples/CMakeLists.txt examples/tcp_line.h
              examples/minimal_host.cpp examples/one_shot_read.cpp examples/serial_line.h
              examples/serial_host.cpp
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NT_DEB_dev}/examples COMPONENT dev)
if(NT_PROGRAMS)
  install(FILES docs/HOST.md docs/GATEWAY.md docs/SIMULATOR.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NT_DEB_tools} COMPONENT tools)
endif()
