# SPDX-License-Identifier: MIT
# Run by `cmake --install` (an install(CODE) rule of cmake/Install.cmake): writes the files that
# name installed paths, the service unit and the man pages, for the prefix this installation goes
# to. `cmake --install --prefix DIR` sets CMAKE_INSTALL_PREFIX only now, after configuring, so
# paths fixed when configuring would name the configured prefix instead of DIR.
#
# In (set by the rule):
#   NT_IT_BINDIR, NT_IT_LIBDIR, NT_IT_SYSCONFDIR, NT_IT_DATAROOTDIR, NT_IT_UNITDIR
#                    the directories as configured (relative to the prefix, or absolute)
#   NT_IT_TOOLS_DOC, NT_IT_DEV_DOC   the documents' folders under DATAROOTDIR/doc
#   NT_IT_LIBRARY_FILE               the library's versioned file name
#   NT_IT_UNIT_IN                    the unit's template (host/service/tessal-host@.service.in)
#   NT_IT_PAGES                      the man pages as built, with @NT_MAN_...@ for the paths
#   NT_IT_GZIP, NT_IT_OUT            gzip, and the folder the files are written to

# A directory of the installation made absolute as GNUInstallDirs does it: under the prefix, but
# the configuration directory of the prefixes / and /usr is /etc, that of /opt/NAME /etc/opt/NAME.
function(nt_installed_dir out dir kind)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(kind STREQUAL "config" AND prefix MATCHES "^/(usr)?$")
    set(full "/${dir}")
  elseif(kind STREQUAL "config" AND prefix MATCHES "^/opt/")
    set(full "/${dir}${prefix}")
  elseif(prefix STREQUAL "/")
    set(full "/${dir}")
  else()
    set(full "${prefix}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

nt_installed_dir(nt_bindir "${NT_IT_BINDIR}" other)
nt_installed_dir(nt_libdir "${NT_IT_LIBDIR}" other)
nt_installed_dir(nt_sysconfdir "${NT_IT_SYSCONFDIR}" config)
nt_installed_dir(nt_datarootdir "${NT_IT_DATAROOTDIR}" other)
nt_installed_dir(nt_unitdir "${NT_IT_UNITDIR}" other)

# The unit: the program and the project files of this installation.
set(NT_HOST_INSTALLED "${nt_bindir}/tessal-host")
set(NT_PROJECT_DIR "${nt_sysconfdir}/norvad-tessal")
file(MAKE_DIRECTORY "${NT_IT_OUT}")
configure_file("${NT_IT_UNIT_IN}" "${NT_IT_OUT}/tessal-host@.service" @ONLY)

# The man pages: the same paths, as roff text: a hyphen-minus is \-, and a line may break after a
# slash but the first (\:), since a long prefix makes a path wider than the page.
set(nt_man_paths
  NT_MAN_TOOLS_DOCDIR "${nt_datarootdir}/doc/${NT_IT_TOOLS_DOC}"
  NT_MAN_DEV_DOCDIR "${nt_datarootdir}/doc/${NT_IT_DEV_DOC}"
  NT_MAN_LIBRARY "${nt_libdir}/${NT_IT_LIBRARY_FILE}"
  NT_MAN_UNIT "${nt_unitdir}/tessal-host@.service"
  NT_MAN_PROJECT_DIR "${NT_PROJECT_DIR}")
foreach(page IN LISTS NT_IT_PAGES)
  get_filename_component(name "${page}" NAME)
  file(READ "${page}" text)
  set(pairs ${nt_man_paths})
  while(pairs)
    list(POP_FRONT pairs token value)
    string(REPLACE "-" "\\-" value "${value}")
    string(REPLACE "/" "/\\:" value "${value}")
    string(REGEX REPLACE "^/\\\\:" "/" value "${value}")
    string(REPLACE "@${token}@" "${value}" text "${text}")
  endwhile()
  if(text MATCHES "@NT_MAN_[A-Z_]*@")
    message(FATAL_ERROR "${page}: ${CMAKE_MATCH_0} has no value")
  endif()
  file(WRITE "${NT_IT_OUT}/${name}" "${text}")
  execute_process(COMMAND "${NT_IT_GZIP}" -9nc "${NT_IT_OUT}/${name}"
                  OUTPUT_FILE "${NT_IT_OUT}/${name}.gz" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${NT_IT_OUT}/${name}: ${status}")
  endif()
endforeach()
