# Cross-builds the Windows program on Linux: mingw-w64's "-posix" compilers (their thread model has
# std::thread and std::mutex) and the Qt kit that scripts/windows-kit builds with the same ones.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake \
#         -DVEXMORA_QT_KIT="$(scripts/windows-kit --path)" -DVEXMORA_BUILD_TESTS=OFF
#
# The kit may also come from the environment variable VEXMORA_QT_KIT.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEXMORA_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEXMORA_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXMORA_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXMORA_MINGW_TARGET}-windres)

if(NOT VEXMORA_QT_KIT AND DEFINED ENV{VEXMORA_QT_KIT})
  set(VEXMORA_QT_KIT $ENV{VEXMORA_QT_KIT})
endif()
if(NOT VEXMORA_QT_KIT OR NOT EXISTS ${VEXMORA_QT_KIT}/lib/cmake/Qt5)
  message(FATAL_ERROR "No Windows Qt kit at '${VEXMORA_QT_KIT}': build it with scripts/windows-kit and pass "
                      "-DVEXMORA_QT_KIT=\"$(scripts/windows-kit --path)\"")
endif()
# try_compile projects read this file again and need the kit too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXMORA_QT_KIT)

# Headers and libraries come from the mingw-w64 runtime and the kit only; programs (moc, rcc,
# uic, which the kit builds for this machine) from anywhere.
set(CMAKE_FIND_ROOT_PATH /usr/${VEXMORA_MINGW_TARGET} ${VEXMORA_QT_KIT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${VEXMORA_QT_KIT})
