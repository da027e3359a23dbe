# Building for 32-bit x86 Linux with Debian's g++-i686-linux-gnu, the doubles
# in SSE2 registers as on x86-64 (not the x87's). The x86-64 kernel runs the
# programs itself, with the libraries of libc6-i386 and lib32stdc++6.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(QDP_TARGET_ROOT /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${QDP_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${QDP_TARGET_ROOT}/lib/pkgconfig)
