# How Veldrune is installed, and its Debian package (`cpack -G DEB` in a release build;
# scripts/check-package checks it with lintian and in a clean Debian 12 system).
#
# Both programs and the engine's module live together in /usr/libexec/veldrune: the settings
# application starts the engine from beside itself, and the engine loads its module from
# beside its own executable. The module is opened by its path, never found by the dynamic
# linker, so it stays out of /usr/lib, where the package would have to run ldconfig for it.
# /usr/bin holds links to the two programs; the desktop entry and the icon serve the desktop's
# menus and the autostart entry.
include(GNUInstallDirs)

set(veldrune_libexec ${CMAKE_INSTALL_LIBEXECDIR}/veldrune)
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

# Manual pages (with this version filled in) and the changelog, compressed as Debian wants
# them: gzip at its best, without the file's name and time, so a rebuild is byte-identical.
set(debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
file(STRINGS ${debian_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^veldrune \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not begin with version "
                      "${PROJECT_VERSION}: add an entry for it.")
endif()
set(gzipped)
foreach(page veldrune-agent.1 Veldrune.1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page}
                 @ONLY)
  list(APPEND gzipped ${CMAKE_BINARY_DIR}/man/${page})
endforeach()
list(APPEND gzipped ${debian_dir}/changelog)
foreach(source ${gzipped})
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/gz/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
    COMMAND gzip -9n -c ${source} > ${CMAKE_BINARY_DIR}/gz/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND gzipped_outputs ${CMAKE_BINARY_DIR}/gz/${name}.gz)
endforeach()
add_custom_target(packaging_documents ALL DEPENDS ${gzipped_outputs})
install(FILES ${CMAKE_BINARY_DIR}/gz/veldrune-agent.1.gz ${CMAKE_BINARY_DIR}/gz/Veldrune.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/gz/changelog.gz ${debian_dir}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/veldrune)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldrune)
set(CPACK_PACKAGE_VENDOR Halvek)
set(CPACK_PACKAGE_CONTACT "Halvek <support@halvek.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one keyboard and mouse for several computers")
set(CPACK_PACKAGE_DESCRIPTION
    "Veldrune lets one person use one keyboard and mouse with several computers
on a local network: the pointer crosses screen edges, keys follow it, shared
monitors switch input, and the clipboard, folders, SSH settings and sound are
shared. The package holds the engine veldrune-agent and the settings
application Veldrune.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://veldrune.halvek.com)
# Stripped of everything but the dynamic symbol table: the engine module exports the names of
# our own functions and Veldrune exports its symbols, and those are the names the backtraces
# of crash reports show.
set(CPACK_STRIP_FILES ON)
# The libraries the programs link come from dpkg-shlibdeps. Named here: what the engine opens
# at run time (ICU's character library, the sound library), the programs it runs, and Qt's X11
# platform plugin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libicu72, libpulse0, qt6-qpa-plugins, curl, openssh-client, libnotify-bin, xdg-utils, pkexec")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "x-terminal-emulator, pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "realmd")
# Removal takes the sign-in helper's copy and service with it; a purge also its logs.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian_dir}/prerm ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
