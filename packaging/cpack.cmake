# Installation layout and the Debian packages (cmake --build <dir> --target
# package, or cpack in the build directory). One cpack run makes two packages
# from two install components (CPACK_DEB_COMPONENT_INSTALL):
#
#   qorvex      component "service": qorvexd, the relay without a window,
#               and everything a server needs to run it as a systemd service
#               (configuration, unit, user, log directory, manual pages). No
#               window toolkit, no X library.
#   qorvex-gui  component "gui": qorvex, the window (which also runs
#               headless). It depends on qorvex for the configuration, the
#               links and the manual.
#
# The program reads QORVEX.INI from the directory of its executable. The file
# itself lives in /etc/qorvex, where dpkg treats it as a configuration file
# (an upgrade never overwrites a changed one, and /etc is where an
# administrator looks), and a symbolic link beside the executables points
# there, so the program needs no packaging-specific path. The link crosses
# top-level directories, so it is absolute, as Debian policy asks. The
# executables sit in /usr/lib/qorvex rather than /usr/bin to keep that link
# out of a shared directory; /usr/sbin/qorvexd and /usr/bin/qorvex are links
# to them (the program resolves /proc/self/exe, so it still finds its INI).
set(QORVEX_LIB_DIR usr/lib/qorvex)
set(QORVEX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QORVEX_STAGE_DIR ${PROJECT_BINARY_DIR}/packaging)
set(QORVEX_MAINTAINER "QORVEX maintainers <qorvex@example.org>"
    CACHE STRING "Maintainer field of the Debian packages: a name and a mail address")

# The changelog's latest entry names the version being packaged.
file(STRINGS ${QORVEX_PACKAGING_DIR}/changelog QORVEX_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT QORVEX_CHANGELOG_HEAD MATCHES "^qorvex \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry is not version ${PROJECT_VERSION}: "
                      "${QORVEX_CHANGELOG_HEAD}")
endif()

# Links and compressed documents are made at configure time; a changed source
# configures again.
file(MAKE_DIRECTORY ${QORVEX_STAGE_DIR}/man)
file(CREATE_LINK /etc/qorvex/QORVEX.INI ${QORVEX_STAGE_DIR}/QORVEX.INI SYMBOLIC)
file(CREATE_LINK ../lib/qorvex/qorvex ${QORVEX_STAGE_DIR}/qorvex SYMBOLIC)
file(CREATE_LINK ../lib/qorvex/qorvexd ${QORVEX_STAGE_DIR}/qorvexd SYMBOLIC)
file(CREATE_LINK qorvex.8.gz ${QORVEX_STAGE_DIR}/man/qorvexd.8.gz SYMBOLIC)
# Compressed as Debian wants them: best compression, no name or time stamp,
# so the same source gives the same bytes.
function(qorvex_gzip source destination)
  execute_process(COMMAND gzip -n -9 -c ${source} OUTPUT_FILE ${destination}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
qorvex_gzip(${QORVEX_PACKAGING_DIR}/changelog ${QORVEX_STAGE_DIR}/changelog.gz)
qorvex_gzip(${PROJECT_SOURCE_DIR}/docs/qorvex.8 ${QORVEX_STAGE_DIR}/man/qorvex.8.gz)
qorvex_gzip(${PROJECT_SOURCE_DIR}/docs/qorvex.ini.5 ${QORVEX_STAGE_DIR}/man/qorvex.ini.5.gz)

# Both packages carry their own copyright file and changelog.
foreach(component service gui)
  if(component STREQUAL "service")
    set(doc_dir usr/share/doc/qorvex)
  else()
    set(doc_dir usr/share/doc/qorvex-gui)
  endif()
  install(FILES ${QORVEX_PACKAGING_DIR}/copyright ${QORVEX_STAGE_DIR}/changelog.gz
          DESTINATION ${doc_dir} COMPONENT ${component})
endforeach()

install(TARGETS qorvexd RUNTIME DESTINATION ${QORVEX_LIB_DIR} COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/examples/QORVEX.INI DESTINATION etc/qorvex COMPONENT service)
install(FILES ${QORVEX_STAGE_DIR}/QORVEX.INI DESTINATION ${QORVEX_LIB_DIR} COMPONENT service)
install(FILES ${QORVEX_STAGE_DIR}/qorvexd DESTINATION usr/sbin COMPONENT service)
# qorvex.service runs the INI beside the executable; the template
# qorvex@NAME.service runs /etc/qorvex/NAME.ini, for several plants on one
# server.
install(FILES ${QORVEX_PACKAGING_DIR}/qorvex.service ${QORVEX_PACKAGING_DIR}/qorvex@.service
        DESTINATION lib/systemd/system COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/qorvex COMPONENT service)
# The manual the README leads to, where its links find it.
file(GLOB QORVEX_MANUAL_PAGES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${QORVEX_MANUAL_PAGES} ${PROJECT_SOURCE_DIR}/docs/screenshot.png
        DESTINATION usr/share/doc/qorvex/docs COMPONENT service)
install(FILES ${QORVEX_STAGE_DIR}/man/qorvex.8.gz ${QORVEX_STAGE_DIR}/man/qorvexd.8.gz
        DESTINATION usr/share/man/man8 COMPONENT service)
install(FILES ${QORVEX_STAGE_DIR}/man/qorvex.ini.5.gz DESTINATION usr/share/man/man5
        COMPONENT service)
# Owned by the package; postinst gives it to the service's user.
install(DIRECTORY DESTINATION var/log/qorvex COMPONENT service)

install(TARGETS qorvex RUNTIME DESTINATION ${QORVEX_LIB_DIR} COMPONENT gui)
install(FILES ${QORVEX_STAGE_DIR}/qorvex DESTINATION usr/bin COMPONENT gui)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service gui)
set(CPACK_COMPONENT_GUI_DEPENDS service)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_PACKAGE_NAME qorvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QORVEX_MAINTAINER}")
# Paths above are relative to the root of the target system.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE qorvex)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared library dependencies are worked out by dpkg-shlibdeps from what
# each executable links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The first line of each description is its summary. Lines stay under 80
# columns.
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME qorvex)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "Modbus/TCP relay (service)
Relays each Modbus/TCP master connection on a local address to its target
device, one line per section of /etc/qorvex/QORVEX.INI, with allow-lists,
read-only lines, write rules, TLS toward masters and devices, one shared
device connection for many masters, and a metrics endpoint.
.
This package holds qorvexd, the relay without a window, run by the systemd
unit qorvex.service under its own system user, with its daily logs in
/var/log/qorvex; qorvex@NAME.service runs one more relay per plant with
/etc/qorvex/NAME.ini. It needs no window system.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${QORVEX_PACKAGING_DIR}/conffiles
    ${QORVEX_PACKAGING_DIR}/postinst
    ${QORVEX_PACKAGING_DIR}/prerm
    ${QORVEX_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME qorvex-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION net)
set(CPACK_COMPONENT_GUI_DESCRIPTION "Modbus/TCP relay (window)
Relays each Modbus/TCP master connection on a local address to its target
device, one line per section of /etc/qorvex/QORVEX.INI.
.
This package holds qorvex, the relay with a window: the status of every
line, the trace switch and a notification area icon. It reads the same
configuration as the service in the qorvex package, and also runs without a
window (qorvex --headless).")
# The window's icons are SVG, drawn by Qt's image format plugin; the service
# does not need it.
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "libqt6svg6")
include(CPack)
