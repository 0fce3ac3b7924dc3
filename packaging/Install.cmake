# Install rules and the Debian package.
#
#   cmake --install <build> [--prefix /usr/local]   installs into the system
#   cpack (in the build directory)                  builds vantel_<ver>_<arch>.deb
#
# The configuration path is absolute whatever the prefix: the program's
# default --config is /etc/mirel-exporter/vantel.yaml.

include(GNUInstallDirs)

set(VANTEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VANTEL_CONFIG_DIR /etc/mirel-exporter)
set(VANTEL_GEN_DIR ${CMAKE_BINARY_DIR}/packaging)

# Manual page and completions, generated from the built binary.
find_program(VANTEL_GZIP gzip)
if(VANTEL_GZIP)
  set(VANTEL_MAN_PAGE ${VANTEL_GEN_DIR}/vantel.1.gz)
else()
  set(VANTEL_MAN_PAGE ${VANTEL_GEN_DIR}/vantel.1)
endif()
add_custom_command(
  OUTPUT ${VANTEL_MAN_PAGE} ${VANTEL_GEN_DIR}/vantel.bash ${VANTEL_GEN_DIR}/_vantel
  COMMAND ${CMAKE_COMMAND} -DVANTEL=$<TARGET_FILE:vantel> -DOUT=${VANTEL_GEN_DIR}
          -DGZIP=${VANTEL_GZIP} -P ${VANTEL_PACKAGING_DIR}/GenerateDocs.cmake
  DEPENDS vantel ${VANTEL_PACKAGING_DIR}/GenerateDocs.cmake
  COMMENT "Generating the vantel manual page and shell completions"
  VERBATIM)
add_custom_target(vantel_docs ALL
  DEPENDS ${VANTEL_MAN_PAGE} ${VANTEL_GEN_DIR}/vantel.bash ${VANTEL_GEN_DIR}/_vantel)

install(TARGETS vantel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VANTEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VANTEL_GEN_DIR}/vantel.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vantel)
install(FILES ${VANTEL_GEN_DIR}/_vantel
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${VANTEL_PACKAGING_DIR}/vantel.sysusers
        DESTINATION lib/sysusers.d RENAME vantel.conf)
install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/prometheus.yml
              ${CMAKE_SOURCE_DIR}/examples/rules.yml
              ${CMAKE_SOURCE_DIR}/examples/grafana-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The unit is written at install time so that ExecStart names the binary
# under the prefix actually installed to (--prefix, or /usr in the package).
install(CODE "
  # One scratch copy per prefix: installs to different prefixes may run at once.
  set(_unit \"${VANTEL_GEN_DIR}/install\${CMAKE_INSTALL_PREFIX}/vantel.service\")
  set(VANTEL_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vantel\")
  set(VANTEL_CONFIG \"${VANTEL_CONFIG_DIR}/vantel.yaml\")
  configure_file(\"${VANTEL_PACKAGING_DIR}/vantel.service.in\" \"\${_unit}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"\${_unit}\")
")

# The example configuration goes in place only when there is none: an
# operator's file is never replaced (dpkg keeps it too, as a conffile).
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${VANTEL_CONFIG_DIR}/vantel.yaml\")
    message(STATUS \"Keeping existing: \$ENV{DESTDIR}${VANTEL_CONFIG_DIR}/vantel.yaml\")
  else()
    file(INSTALL DESTINATION \"${VANTEL_CONFIG_DIR}\"
         TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${VANTEL_PACKAGING_DIR}/vantel.yaml\")
  endif()
")

# Debian package.
set(VANTEL_PACKAGE_MAINTAINER "vantel maintainers <vantel@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
file(WRITE ${VANTEL_GEN_DIR}/debian/conffiles "${VANTEL_CONFIG_DIR}/vantel.yaml\n")
foreach(script postinst prerm postrm)
  configure_file(${VANTEL_PACKAGING_DIR}/debian/${script}
                 ${VANTEL_GEN_DIR}/debian/${script} COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantel)
set(CPACK_PACKAGE_VERSION ${VANTEL_VERSION})
set(CPACK_PACKAGE_VENDOR vantel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for hosted status pages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME vantel)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack
# indents these lines for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vantel reads public status pages served by Atlassian Statuspage or
Status.io and publishes the state of every component and of the whole
page as Prometheus gauges, with fetch durations, failure counters and
histograms of its own outgoing requests. It serves /metrics for one
configured page and /probe?target=URL for any page (multi-target).")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# HTTPS status pages need the trusted root certificates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VANTEL_GEN_DIR}/debian/conffiles
    ${VANTEL_GEN_DIR}/debian/postinst
    ${VANTEL_GEN_DIR}/debian/prerm
    ${VANTEL_GEN_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
