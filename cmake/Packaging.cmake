# Install rules and the Debian package (CPack's DEB generator): `cpack` in a build tree packs
# what that tree built. Paths are the package's; the unit and logrotate file go to absolute
# Debian paths because systemd and logrotate only look there.
include(GNUInstallDirs)

set(HALVARIN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(HALVARIN_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)
set(HALVARIN_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)

# Debian wants the man page and changelog compressed without a timestamp (gzip -n), so that
# the same sources give the same package. Built with the app, so a tree that has the binary
# has them too and can be packed without building.
find_program(HALVARIN_GZIP gzip REQUIRED)
configure_file(${HALVARIN_PACKAGING_DIR}/Halvarin.1 ${HALVARIN_PACKAGE_FILES}/Halvarin.1 @ONLY)
add_custom_command(OUTPUT ${HALVARIN_PACKAGE_FILES}/Halvarin.1.gz
    COMMAND ${HALVARIN_GZIP} -9nc ${HALVARIN_PACKAGE_FILES}/Halvarin.1 > ${HALVARIN_PACKAGE_FILES}/Halvarin.1.gz
    DEPENDS ${HALVARIN_PACKAGE_FILES}/Halvarin.1
    VERBATIM)
add_custom_command(OUTPUT ${HALVARIN_PACKAGE_FILES}/changelog.gz
    COMMAND ${HALVARIN_GZIP} -9nc ${HALVARIN_PACKAGING_DIR}/changelog > ${HALVARIN_PACKAGE_FILES}/changelog.gz
    DEPENDS ${HALVARIN_PACKAGING_DIR}/changelog
    VERBATIM)
add_custom_target(halvarin_package_files ALL
    DEPENDS ${HALVARIN_PACKAGE_FILES}/Halvarin.1.gz ${HALVARIN_PACKAGE_FILES}/changelog.gz)
add_dependencies(Halvarin halvarin_package_files)

install(TARGETS Halvarin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${HALVARIN_PACKAGE_FILES}/Halvarin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${HALVARIN_PACKAGING_DIR}/halvarin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${HALVARIN_PACKAGING_DIR}/halvarin.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${HALVARIN_DEPLOY_DIR}/systemd/halvarin-monitor@.service DESTINATION /lib/systemd/system)
install(FILES ${HALVARIN_DEPLOY_DIR}/logrotate/halvarin DESTINATION /etc/logrotate.d)
install(FILES ${HALVARIN_DEPLOY_DIR}/prometheus/halvarin-alerts.yml
              ${HALVARIN_DEPLOY_DIR}/prometheus/prometheus.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/halvarin)
# The unit's Documentation= names README.md: the guide to running the monitors.
set(halvarin_docdir ${CMAKE_INSTALL_DATADIR}/doc/halvarin)
install(FILES ${HALVARIN_DEPLOY_DIR}/README.md
              ${HALVARIN_PACKAGING_DIR}/copyright
              ${HALVARIN_PACKAGE_FILES}/changelog.gz
        DESTINATION ${halvarin_docdir})
install(FILES ${HALVARIN_DEPLOY_DIR}/systemd/news.env ${HALVARIN_DEPLOY_DIR}/systemd/news.sources DESTINATION ${halvarin_docdir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvarin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvarin")
set(CPACK_PACKAGE_CONTACT "Halvarin maintainers <maintainers@users.noreply.c-seed-7a725dea.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loudness meter for audio inputs and streams (EBU R128)")
# Debian wraps the long description by hand, under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [[
Halvarin measures the loudness of several audio sources side by side, by
EBU R128 and ITU-R BS.1770: local audio input devices, HLS and DASH streams,
anything FFmpeg opens, and video pages resolved through yt-dlp. For each
source it shows momentary, short-term and integrated loudness, loudness
range, true peak and per-channel sample peaks, with a 30-second history.

Without a window (--headless) it meters its sources for Prometheus and a
JSON-lines log; a systemd template unit runs one such monitor per
configuration file, and alerting rules for Prometheus are included.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the binary carries symbols; a RelWithDebInfo tree packs as small as a Release one.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_NAME halvarin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded with dlopen, so dpkg-shlibdeps cannot see them: JUCE's X11 libraries (Xss only
# when the screen saver is suspended, named in the binary all the same) for the window, and
# the fonts configuration and a font for its text (JUCE reads fonts.conf and looks for
# DejaVu Sans by name).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, libxss1, fontconfig-config, fonts-dejavu-core")
# FFmpeg is loaded at run time: without it only devices can be measured. These are the
# libraries of the Debian release the build runs on.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libavformat59, libavcodec59, libavutil57, libswresample4")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "yt-dlp")

# Everything under /etc is a conffile, so an administrator's edits survive upgrades.
file(WRITE ${HALVARIN_PACKAGE_FILES}/conffiles "/etc/logrotate.d/halvarin\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HALVARIN_PACKAGE_FILES}/conffiles
    ${HALVARIN_PACKAGING_DIR}/postinst
    ${HALVARIN_PACKAGING_DIR}/prerm
    ${HALVARIN_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
