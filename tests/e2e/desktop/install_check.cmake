# cmake -DBUILD=<build dir> -DSTAGE=<folder> -DINSTALL_PREFIX=<the build's prefix> -P install_check.cmake
cmake_minimum_required(VERSION 3.25)
# Installs into a staging folder (DESTDIR, so files with absolute destinations such as the
# loopback helper stay inside it too) and checks what the desktop needs: the programs side
# by side, the desktop entry naming the installed ostrel and our icon, and the icons in the
# hicolor theme.
file(REMOVE_RECURSE ${STAGE})
set(ENV{DESTDIR} ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
set(root ${STAGE}${INSTALL_PREFIX})
foreach(f bin/ostrel bin/ostrel-camera-extension bin/corvane-view
          share/applications/app.corvane.Ostrel.desktop
          share/icons/hicolor/scalable/apps/app.corvane.Ostrel.svg
          share/icons/hicolor/symbolic/apps/app.corvane.Ostrel-symbolic.svg)
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(STRINGS ${root}/share/applications/app.corvane.Ostrel.desktop entry)
foreach(line "[Desktop Entry]" "Type=Application" "Name=Corvane"
             "Exec=${INSTALL_PREFIX}/bin/ostrel" "Icon=app.corvane.Ostrel" "Terminal=false")
  if(NOT line IN_LIST entry)
    message(FATAL_ERROR "the desktop entry lacks '${line}':\n${entry}")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
