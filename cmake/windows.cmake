# SPDX-License-Identifier: MIT
# The Windows build: Norvad-Tessal.dll (no "lib" prefix) with its MinGW import library, every
# program beside it in the top of the build tree together with the Qt DLLs it needs, so that they
# run from there (under Wine too) without a search path, and the package of the DLL.

set_target_properties(Norvad-Tessal PROPERTIES PREFIX "")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The Qt DLLs beside the programs, copied from the Qt that the build uses.
function(nt_copy_qt_dll target)
  if(TARGET ${target})
    get_target_property(dll ${target} IMPORTED_LOCATION_RELEASE)
    if(NOT dll)
      get_target_property(dll ${target} IMPORTED_LOCATION)
    endif()
    file(COPY ${dll} DESTINATION ${CMAKE_BINARY_DIR})
    get_filename_component(name ${dll} NAME)
    set_property(GLOBAL APPEND PROPERTY NT_QT_DLLS ${CMAKE_BINARY_DIR}/${name})
  endif()
endfunction()
nt_copy_qt_dll(Qt5::Core)

# libmodbus's DLL beside tessal-plcsim.exe, and in the package with its licence (LGPL: linked
# dynamically, so that a user can replace it).
if(TARGET tessal-plcsim)
  file(GLOB nt_modbus_dll ${NT_WINDOWS_MODBUS_PREFIX}/bin/libmodbus*.dll)
  if(NOT nt_modbus_dll)
    message(FATAL_ERROR "no libmodbus DLL in ${NT_WINDOWS_MODBUS_PREFIX}/bin")
  endif()
  file(COPY ${nt_modbus_dll} DESTINATION ${CMAKE_BINARY_DIR})
  get_filename_component(name ${nt_modbus_dll} NAME)
  set(NT_MODBUS_DLL ${CMAKE_BINARY_DIR}/${name})
endif()

# The examples ship as programs too: with tessal-plcsim.exe they are the demo of the package.
foreach(example minimal_host one_shot_read)
  add_executable(${example} examples/${example}.cpp)
  target_include_directories(${example} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${example} PRIVATE Norvad-Tessal ${NT_QT}::Core ws2_32)
  target_compile_definitions(${example} PRIVATE _WIN32_WINNT=0x0601)  # WSAPoll
  nt_target_warnings(${example})
endforeach()

# A version resource in every binary that ships: file and product version from the project's
# version, as Explorer's properties and an HMI's diagnostics show them.
enable_language(RC)
function(nt_version_resource target description)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(NT_RC_FILETYPE VFT_APP)
    set(NT_RC_FILE ${target}.exe)
  else()
    set(NT_RC_FILETYPE VFT_DLL)
    get_target_property(name ${target} OUTPUT_NAME)
    set(NT_RC_FILE ${name}.dll)
  endif()
  set(NT_RC_DESCRIPTION "${description}")
  set(NT_RC_NAME ${target})
  set(NT_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
nt_version_resource(Norvad-Tessal "Norvad-Tessal PLC communication driver")
nt_version_resource(tessal-host "Command-line host for the Norvad-Tessal driver")
nt_version_resource(tessal-plcsim "Simulated PLC for the Norvad-Tessal driver")
nt_version_resource(minimal_host "Norvad-Tessal example: a minimal host")
nt_version_resource(one_shot_read "Norvad-Tessal example: a one-shot read")

option(NT_BUILD_WINDOWS_TESTS "Build the checks and tests of the Windows build (run under Wine)" ON)
if(NT_BUILD_WINDOWS_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

# The package: dist/Norvad-Tessal-<version>-win32.zip (cpack -G ZIP).
include(cmake/windows_package.cmake)
