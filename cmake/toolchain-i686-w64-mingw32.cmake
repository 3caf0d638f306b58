# SPDX-License-Identifier: MIT
# Cross-compiling for 32-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-i686-posix).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake -DCMAKE_PREFIX_PATH=<Qt> ...
#
# <Qt> is a Qt 5 built for i686-w64-mingw32 (windows/qt.sh builds one). Test programs run under
# Wine (tests/windows/wine.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(NT_MINGW_TRIPLET i686-w64-mingw32)
# The POSIX thread model: std::thread and std::mutex need it.
set(CMAKE_C_COMPILER ${NT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NT_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${NT_MINGW_TRIPLET}-objdump)

# Libraries and headers of the target only from the MinGW tree and the prefixes given (Qt);
# programs (moc, the host's tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${NT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The GCC, libstdc++ and winpthread runtimes are linked into every binary, so that a program or
# the driver DLL needs no MinGW DLL beside Qt's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine.sh)
