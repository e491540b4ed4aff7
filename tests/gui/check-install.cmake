# Installs the build into a fresh prefix and checks that a Linux desktop
# finds what it expects: the program in bin, its desktop entry starting
# that program with its icon, the icon among the theme's, the example
# settings among the docs.
#   cmake -DBUILD=<build dir> -DPREFIX=<empty dir> -P check-install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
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
