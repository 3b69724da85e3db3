# Runs at install time (cmake --install, CPack): writes the systemd user unit
# with the path of the installed server, which is known only then, because
# --prefix may change the prefix of the configured tree. DMS_UNIT_TEMPLATE is
# set by the install step before this script.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(DMS_INSTALLED_SERVER "${prefix}/bin/dms")
set(unit "$ENV{DESTDIR}${prefix}/lib/systemd/user/dms.service")
message(STATUS "Installing: ${unit}")
configure_file("${DMS_UNIT_TEMPLATE}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
