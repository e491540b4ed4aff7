# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# as std::thread and Qt need). Used both for Qt itself and for the program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVALUN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVALUN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVALUN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVALUN_MINGW_TRIPLE}-windres)

# Libraries, headers and packages only from the MinGW tree and the prefixes
# given on the command line (Qt for MinGW); host programs (moc, uic) from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KORVALUN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
