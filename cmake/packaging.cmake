# Debian package of the service: `cmake --build build --target package` (or `cpack` in the build dir).
include(GNUInstallDirs)
# Packaging needs only the service binary, not every test and tool of the build tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS tolvin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES config.example.json deploy/config.two-nodes.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES README.md docs/configuration.md docs/node-setup.md docs/troubleshooting.md docs/operations.md
              docs/auto-rollout.md docs/auto.md docs/scaling.md docs/clusters.md docs/failover.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY deploy/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/deploy USE_SOURCE_PERMISSIONS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvin developers <tolvin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Publishes Proxmox VE guests under stable names through dnsmasq and Caddy")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Tolvin is a plug-in of the Quensel host system. It finds a Proxmox VE guest by MAC, gives it a fixed\n"
    "IPv4 address and a dnsmasq host entry, installs a reverse-proxy route and a TLS policy in the guest\n"
    "node's Caddy, waits for the certificate, and records the route in a JSON state file.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
