# Cross-compiles for 64-bit Windows with MinGW-w64 (posix thread model) and runs
# the produced programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TT_MINGW_TRIPLE}-windres)

# Packages, libraries and headers come from the MinGW-w64 root only, never from the host,
# and from the prefixes given with -DCMAKE_PREFIX_PATH=<prefix;...> (e.g. where the socket
# layer was installed) or as roots with -DCMAKE_FIND_ROOT_PATH=<prefix;...>. A prefix that is
# also a root is searched as it is.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TT_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TT_WINE NAMES wine wine64)
if(TT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TT_WINE})
endif()
