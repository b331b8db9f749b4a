# Installs the build into a scratch prefix and checks what a desktop finds
# there: the program and its module, the launcher, the icons and the AppStream
# data, each validated by the desktop's own tools.
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch prefix> -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

foreach(path
    bin/korvel
    lib/korvel/korvel
    lib/korvel/data/Korvel/App/qmldir
    share/applications/korvel.desktop
    share/metainfo/app.korvel.Korvel.metainfo.xml
    share/icons/hicolor/scalable/apps/korvel.svg
    share/icons/hicolor/16x16/apps/korvel.png
    share/icons/hicolor/48x48/apps/korvel.png
    share/icons/hicolor/256x256/apps/korvel.png)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

foreach(tool desktop-file-validate appstreamcli)
  find_program(${tool}_path ${tool})
  if(NOT ${tool}_path)
    message(FATAL_ERROR "${tool} is missing (scripts/install-deps.sh test installs it)")
  endif()
endforeach()
execute_process(COMMAND ${desktop-file-validate_path} ${PREFIX}/share/applications/korvel.desktop
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "desktop-file-validate refused korvel.desktop")
endif()
execute_process(COMMAND ${appstreamcli_path} validate --no-net
    ${PREFIX}/share/metainfo/app.korvel.Korvel.metainfo.xml
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "appstreamcli refused the metainfo file")
endif()
file(REMOVE_RECURSE ${PREFIX})
