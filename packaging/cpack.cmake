# Installation layout and the Debian package (cmake --build <dir> --target
# package, or cpack in the build directory).
#
# The program reads QORVEX.INI from the directory of its executable. The file
# itself lives in /etc/qorvex, where dpkg treats it as a configuration file
# (an upgrade never overwrites a changed one, and /etc is where an
# administrator looks), and a relative symbolic link beside the executable
# points there, so the program needs no packaging-specific path. The link is
# relative so that an unpacked tree (dpkg-deb -x) finds its own /etc. The
# executable sits in /usr/lib/qorvex rather than /usr/bin to keep that link out
# of a shared directory; /usr/bin/qorvex is a link to it (the program resolves
# /proc/self/exe, so it still finds its INI).
set(QORVEX_LIB_DIR usr/lib/qorvex)

install(TARGETS qorvex RUNTIME DESTINATION ${QORVEX_LIB_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/QORVEX.INI DESTINATION etc/qorvex)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(CREATE_LINK ../../../etc/qorvex/QORVEX.INI
     ${CMAKE_CURRENT_BINARY_DIR}/packaging/QORVEX.INI SYMBOLIC)
file(CREATE_LINK ../lib/qorvex/qorvex ${CMAKE_CURRENT_BINARY_DIR}/packaging/qorvex SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/QORVEX.INI DESTINATION ${QORVEX_LIB_DIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/qorvex DESTINATION usr/bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qorvex.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/qorvex)
# Owned by the package; postinst gives it to the service's user.
install(DIRECTORY DESTINATION var/log/qorvex)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus/TCP relay")
set(CPACK_PACKAGE_DESCRIPTION
    "Relays each Modbus/TCP master connection on a local address to its target device, one line per section of QORVEX.INI. Runs as a systemd service (qorvex --headless) or with a window.")
set(CPACK_PACKAGE_CONTACT "QORVEX maintainers <qorvex@localhost>")
# Paths above are relative to the root of the target system.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The one executable is also the window, so it needs the Qt runtime: the
# shared library dependencies are worked out by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The window's icons are SVG, drawn by Qt's image format plugin; the service
# does not need it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
