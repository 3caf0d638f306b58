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

option(NT_BUILD_WINDOWS_TESTS "Build the checks and tests of the Windows build (run under Wine)" ON)
if(NT_BUILD_WINDOWS_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

# The package: dist/Norvad-Tessal-<version>-win32.zip (cpack -G ZIP).
include(cmake/windows_package.cmake)
