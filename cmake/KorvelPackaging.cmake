# Debian packages of the Linux program and of the sync server, made by CPack
# from what `cmake --install` puts in place:
#   cmake --build --preset release --target package
# writes korvel_<version>_<arch>.deb and korvel-server_<version>_<arch>.deb
# into the build folder. Shared-library dependencies come from
# dpkg-shlibdeps; what the program loads at run time (QML modules, the
# platform plugins, the sound library and theme, translations) is named here.

set(korvel_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(korvel_package_release 1)

# Each package's own copyright file and changelog, as Debian's policy wants
# them in /usr/share/doc/<package>/.
string(TIMESTAMP korvel_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package korvel korvel-server)
  if(package STREQUAL "korvel")
    set(component korvel)
  else()
    set(component server)
  endif()
  set(doc ${CMAKE_BINARY_DIR}/packaging/${package})
  file(MAKE_DIRECTORY ${doc})
  file(WRITE ${doc}/changelog.Debian
    "${package} (${PROJECT_VERSION}-${korvel_package_release}) stable; urgency=medium\n\n"
    "  * Built from the Korvel source tree.\n\n"
    " -- The Korvel developers <packages@korvel.invalid>  ${korvel_changelog_date}\n")
  execute_process(COMMAND gzip -9nf ${doc}/changelog.Debian RESULT_VARIABLE zipped)
  if(NOT zipped EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${doc}/changelog.Debian")
  endif()
  install(FILES ${korvel_debian}/copyright ${doc}/changelog.Debian.gz
    DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()

# The manual pages, compressed as Debian keeps them.
foreach(page korvel.1 korvel-server.8)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  if(section STREQUAL "1")
    set(component korvel)
  else()
    set(component server)
  endif()
  set(zipped ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  execute_process(COMMAND gzip -9nc ${korvel_debian}/${page} OUTPUT_FILE ${zipped}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${page}")
  endif()
  install(FILES ${zipped} DESTINATION share/man/man${section} COMPONENT ${component})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${korvel_debian}/${page})
endforeach()

# Debian 12 keeps system units in /lib/systemd/system, beside /usr rather
# than in it; a prefix that is not a /usr (a scratch folder) gets them under
# its own lib/. CPack installs into <staging>/usr.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/?$\")
    get_filename_component(unit_root \"\${CMAKE_INSTALL_PREFIX}/..\" ABSOLUTE)
    string(REGEX REPLACE \"/$\" \"\" unit_root \"\${unit_root}\")
  else()
    set(unit_root \"\${CMAKE_INSTALL_PREFIX}\")
  endif()
  file(INSTALL ${korvel_debian}/korvel-server.service
    DESTINATION \"\${unit_root}/lib/systemd/system\")"
  COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "The Korvel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL korvel server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${korvel_package_release})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Korvel developers <packages@korvel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_KORVEL_PACKAGE_NAME korvel)
set(CPACK_DEBIAN_KORVEL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_KORVEL_DESCRIPTION
  "Arabic offline-first tasks and reminders\n"
  "Korvel keeps tasks and reminders in a local database, syncs them with an\n"
  "account on a Korvel server, and rings reminders even when its window is\n"
  "closed. The interface is Arabic, right to left.")
# Loaded at run time, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_KORVEL_PACKAGE_DEPENDS
  "qt6-qpa-plugins, libqt6svg6, qml6-module-qtqml, qml6-module-qtqml-models, \
qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, \
qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window, \
qt6-translations-l10n, sound-theme-freedesktop, libcanberra0, fonts-noto-core")
set(CPACK_DEBIAN_KORVEL_PACKAGE_RECOMMENDS
  "libgl1-mesa-dri, libcanberra-pulse, gnome-keyring | kwalletmanager")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME korvel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "sync server for the Korvel task and reminder application\n"
  "korvel-server keeps accounts and their changes for Korvel's devices, in\n"
  "SQLite or PostgreSQL. The package installs a systemd service that serves\n"
  "plain HTTP on loopback for a reverse proxy in front.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${korvel_debian}/korvel-server/postinst ${korvel_debian}/korvel-server/prerm
  ${korvel_debian}/korvel-server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# Both packages built, checked by lintian, installed with apt, the program's
# self-test and the server's unit command line run from the installed files,
# and purged without leftovers. It changes what this machine has installed,
# so it runs alone, and only as root (otherwise it counts as skipped).
if(KORVEL_BUILD_TESTS)
  add_test(NAME debian_packages
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test-packages.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(debian_packages PROPERTIES RUN_SERIAL TRUE TIMEOUT 900
    SKIP_RETURN_CODE 77)
endif()
