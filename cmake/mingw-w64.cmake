# Cross build for 64-bit Windows with mingw-w64 (the posix-threads compilers: std::thread and
# friends need them). The libraries come from the cache that scripts/windows-deps fills; the
# host's /usr/include and /usr/lib are never searched.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELVAN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZELVAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVAN_MINGW_TRIPLE}-windres)

# The dependency cache: -DZELVAN_WINDOWS_DEPS, else the environment variable, else the default
# of scripts/windows-deps. Kept in the environment so that try_compile projects see it too.
if(DEFINED ZELVAN_WINDOWS_DEPS)
  set(ENV{ZELVAN_WINDOWS_DEPS} "${ZELVAN_WINDOWS_DEPS}")
elseif(DEFINED ENV{ZELVAN_WINDOWS_DEPS})
  set(ZELVAN_WINDOWS_DEPS "$ENV{ZELVAN_WINDOWS_DEPS}")
else()
  set(ZELVAN_WINDOWS_DEPS "$ENV{HOME}/.cache/zelvan-windows-deps")
endif()
set(ZELVAN_WINDOWS_PREFIX "${ZELVAN_WINDOWS_DEPS}/prefix")

set(CMAKE_FIND_ROOT_PATH /usr/${ZELVAN_MINGW_TRIPLE} ${ZELVAN_WINDOWS_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${ZELVAN_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static OpenSSL (FindOpenSSL then adds ws2_32 and crypt32) and pkg-config files from the cache
# only.
set(OPENSSL_ROOT_DIR ${ZELVAN_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR} "${ZELVAN_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs built here run under Wine (tests, gtest discovery), through one wrapper that fixes
# the prefix and the log level.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
