// SPDX-License-Identifier: MIT
// Export macro and calling convention of the driver's host interface.
//
// Everything the library exports is marked with NT_EXPORT; the build hides every other symbol.
// NT_CALL is the calling convention of the exported functions and of the host callback.
#pragma once

#if defined(_WIN32)
#    if defined(NORVAD_TESSAL_BUILD)
#        define NT_EXPORT __declspec(dllexport)
#    else
#        define NT_EXPORT __declspec(dllimport)
#    endif
#    define NT_CALL __cdecl
#else
#    if defined(NORVAD_TESSAL_BUILD)
#        define NT_EXPORT __attribute__((visibility("default")))
#    else
#        define NT_EXPORT
#    endif
#    define NT_CALL
#endif
