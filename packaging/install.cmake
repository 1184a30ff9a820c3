# How Veldrune is installed, and its Debian package (`cpack -G DEB` in a release build).
#
# Both programs and the engine's module live together in /usr/lib/veldrune: the settings
# application starts the engine from beside itself, and the engine loads its module from
# beside its own executable. /usr/bin holds links to the two programs; the desktop entry and
# the icon serve the desktop's menus and the autostart entry.
include(GNUInstallDirs)

set(veldrune_libexec lib/veldrune)
install(TARGETS Veldrune veldrune-agent RUNTIME DESTINATION ${veldrune_libexec})
install(TARGETS veldrune_engine_module LIBRARY DESTINATION ${veldrune_libexec})
foreach(program Veldrune veldrune-agent)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK ../${veldrune_libexec}/${program}
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\" SYMBOLIC)")
endforeach()
# The sign-in helper's service and the script that installs it as root (through pkexec).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/install-signin-helper
        DESTINATION ${veldrune_libexec})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/veldrune-signin.service
        DESTINATION ${veldrune_libexec})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/veldrune.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/app/resources/veldrune.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldrune)
set(CPACK_PACKAGE_VENDOR Halvek)
set(CPACK_PACKAGE_CONTACT "Halvek <support@halvek.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Use one keyboard and mouse with several computers")
set(CPACK_PACKAGE_DESCRIPTION
    "Veldrune lets one person use one keyboard and mouse with several computers on a local
network: the pointer crosses screen edges, keys follow it, shared monitors switch input, and
the clipboard, folders, SSH settings and sound are shared. The package holds the engine
veldrune-agent and the settings application Veldrune.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://veldrune.halvek.com)
# The libraries the programs link come from dpkg-shlibdeps; the programs they run and Qt's
# X11 platform plugin are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, curl, openssh-client, libnotify-bin, xdg-utils, pkexec")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "x-terminal-emulator, pulseaudio | pipewire-pulse")
include(CPack)
