# Installs the build into a fresh prefix and checks that a Linux desktop
# finds what it expects: the program in bin, its desktop entry starting
# that program with its icon, the icon among the theme's, the example
# settings among the docs. For Windows (-DWINDOWS=1), the folder the zip
# holds: the program beside the DLLs it loads, Qt's platform and style
# plugins, the settings example, the README and the licence texts.
#   cmake -DBUILD=<build dir> -DPREFIX=<empty dir> [-DWINDOWS=1] -P check-install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
if(WINDOWS)
  foreach(f Korvalun.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libstdc++-6.dll libgcc_s_seh-1.dll
            libwinpthread-1.dll platforms/qwindows.dll styles/qwindowsvistastyle.dll korvalun.ini.example
            README-Windows.txt licenses/README.txt licenses/Qt.txt licenses/LGPL-3.txt licenses/GPL-3.txt
            licenses/GPL-2.txt licenses/MinGW-GCC-runtime.txt licenses/MinGW-w64.txt licenses/qt-font-outlines.patch)
    if(NOT EXISTS "${PREFIX}/${f}")
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  # Every DLL that a file here imports and that Qt or MinGW provides is here
  # too; the others are Windows' own.
  string(REPLACE "|" ";" dirs "${DLL_DIRS}")
  file(GLOB_RECURSE binaries "${PREFIX}/*.exe" "${PREFIX}/*.dll")
  foreach(b ${binaries})
    execute_process(COMMAND "${OBJDUMP}" -p "${b}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objdump cannot read ${b}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
    foreach(i ${imports})
      string(REGEX REPLACE "DLL Name: *" "" dll "${i}")
      string(STRIP "${dll}" dll)
      foreach(d ${dirs})
        if(EXISTS "${d}/${dll}" AND NOT EXISTS "${PREFIX}/${dll}")
          message(FATAL_ERROR "${b} loads ${dll}, which is not beside the program")
        endif()
      endforeach()
    endforeach()
  endforeach()
  # What only the suites use stays out.
  foreach(f Qt6Test.dll Qt6Network.dll libsqlite3.dll)
    if(EXISTS "${PREFIX}/${f}")
      message(FATAL_ERROR "installed, but the program does not load it: ${f}")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${PREFIX}")
  return()
endif()
foreach(f bin/korvalun share/applications/korvalun.desktop share/doc/korvalun/korvalun.ini.example
          share/icons/hicolor/scalable/apps/korvalun.svg)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(STRINGS "${PREFIX}/share/applications/korvalun.desktop" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=korvalun")
  message(FATAL_ERROR "the desktop entry starts '${exec}', not the installed korvalun")
endif()
file(STRINGS "${PREFIX}/share/applications/korvalun.desktop" icon REGEX "^Icon=")
if(NOT icon STREQUAL "Icon=korvalun")
  message(FATAL_ERROR "the desktop entry's icon is '${icon}', not the installed korvalun.svg")
endif()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND "${VALIDATE}" "${PREFIX}/share/applications/korvalun.desktop" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate rejects the entry")
  endif()
endif()
file(REMOVE_RECURSE "${PREFIX}")
