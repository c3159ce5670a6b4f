# The systemd service: a template unit, sealed-lines-server@NAME for the
# settings file /etc/sealed-lines/NAME.env. Its command line names the server
# where this installation puts it, and that is known only when installing
# (cpack and "cmake --install --prefix" choose the prefix then), so the unit
# is written at install time.
set(SEALED_LINES_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Directory for the systemd service unit: relative to the install prefix, or absolute")

set(service_unit sealed-lines-server@.service)
install(CODE "
  set(bindir [[${CMAKE_INSTALL_BINDIR}]])
  set(unit_dir [[${SEALED_LINES_SYSTEMD_UNIT_DIR}]])
  foreach(dir IN ITEMS bindir unit_dir)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      cmake_path(SET \${dir} NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  configure_file([[${PROJECT_SOURCE_DIR}/dist/${service_unit}.in]] [[${PROJECT_BINARY_DIR}/dist/${service_unit}]] @ONLY)
  file(INSTALL [[${PROJECT_BINARY_DIR}/dist/${service_unit}]] DESTINATION \"\${unit_dir}\")")
