# The systemd units. sealed-lines-server@NAME.service runs the server on its
# own socket for the settings file /etc/sealed-lines/NAME.env;
# sealed-lines-server@NAME.socket holds the port instead and hands it to
# sealed-lines-server-passed@NAME.service, one client at a time. The pair for
# one server per connection, which is copied under each settings name, goes
# with the documentation as examples. Their command lines name the server
# where this installation puts it, and that is known only when installing
# (cpack and "cmake --install --prefix" choose the prefix then), so the units
# are written at install time.
set(SEALED_LINES_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Directory for the systemd units: relative to the install prefix, or absolute")

set(service_units sealed-lines-server@.service sealed-lines-server-passed@.service)
set(example_units sealed-lines-each-NAME@.service)
install(CODE "
  set(bindir [[${CMAKE_INSTALL_BINDIR}]])
  set(unit_dir [[${SEALED_LINES_SYSTEMD_UNIT_DIR}]])
  set(example_dir [[${CMAKE_INSTALL_DOCDIR}/examples]])
  foreach(dir IN ITEMS bindir unit_dir example_dir)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      cmake_path(SET \${dir} NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  foreach(fragment IN ITEMS sandbox passed-sandbox)
    file(READ \"${PROJECT_SOURCE_DIR}/dist/\${fragment}.conf\" text)
    string(STRIP \"\${text}\" text)
    string(REPLACE - _ variable \${fragment})
    set(\${variable} \"\${text}\")
  endforeach()
  foreach(unit ${service_units} ${example_units})
    configure_file(\"${PROJECT_SOURCE_DIR}/dist/\${unit}.in\" \"${PROJECT_BINARY_DIR}/dist/\${unit}\" @ONLY)
  endforeach()
  foreach(unit ${service_units})
    file(INSTALL \"${PROJECT_BINARY_DIR}/dist/\${unit}\" DESTINATION \"\${unit_dir}\")
  endforeach()
  file(INSTALL [[${PROJECT_SOURCE_DIR}/dist/sealed-lines-server@.socket]] DESTINATION \"\${unit_dir}\")
  foreach(unit ${example_units})
    file(INSTALL \"${PROJECT_BINARY_DIR}/dist/\${unit}\" DESTINATION \"\${example_dir}\")
  endforeach()
  file(INSTALL [[${PROJECT_SOURCE_DIR}/dist/sealed-lines-each-NAME.socket]] DESTINATION \"\${example_dir}\")")
