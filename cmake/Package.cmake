# The Debian package (`make package`): CPack's DEB generator over the install rules
# below, from the plain build. Halcyra is installed as a system service: the binary in
# /usr/bin, the unit where Debian puts packaged units, a system user from sysusers.d,
# and the configuration and the token file in /etc/halcyra as files dpkg keeps across
# upgrades. kosmara-sim, the tests and the benchmarks are not installed.

set(deb ${PROJECT_SOURCE_DIR}/deploy/debian)

install(TARGETS halcyra RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/halcyra.service DESTINATION /lib/systemd/system)
install(FILES ${deb}/halcyra.sysusers DESTINATION lib/sysusers.d RENAME halcyra.conf)
# config.yaml: root and the service's group (the group is set by postinst); the env
# file with the account token: root only.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/config.example.yaml DESTINATION /etc/halcyra
  RENAME config.yaml PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/halcyra.env.example DESTINATION /etc/halcyra
  RENAME halcyra.env PERMISSIONS OWNER_READ OWNER_WRITE)

# The documentation Debian asks of every package: the copyright file and the changelog,
# compressed the reproducible way.
configure_file(${deb}/changelog ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog)
add_custom_target(halcyra_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${deb}/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DESTINATION share/doc/halcyra)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halcyra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended agent for the Kosmara space-trading game")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Halcyra plays Kosmara through its HTTP JSON API for weeks without anyone
watching: it trades, mines, works contracts and buys ships, keeps what it
knows in one SQLite database, survives universe resets and serves a
read-only dashboard with Prometheus metrics.

This package runs it as the systemd service halcyra under its own system
user, with its configuration in /etc/halcyra and its database in
/var/lib/halcyra.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Halcyra developers <maintainers@halcyra.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries the binary links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${deb}/postinst ${deb}/prerm ${deb}/postrm ${deb}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
