# Install rules and the Debian package. The build keeps its short names
# (server, client); installed, the programs are named so that they cannot
# clash with other software.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(installed_programs sealed-lines-server sealed-lines-client sealed-lines-env)
set(sealed-lines-server_target server)
set(sealed-lines-client_target client)
set(sealed-lines-env_target sealed-lines-env)
foreach(name IN LISTS installed_programs)
  install(PROGRAMS $<TARGET_FILE:${${name}_target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
endforeach()

# install(PROGRAMS) has no strip step of its own, so "cmake --install
# --strip" and CPack's stripping come here.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(name ${installed_programs})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${name}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

set(SEALED_LINES_MAINTAINER "sealed-lines maintainers <maintainers@sealed-lines.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

# One time for everything dated in the package, so that two builds of the same
# commit give the same bytes: SOURCE_DATE_EPOCH when it is set, else the time
# of the last commit, else (a source tree without its git metadata) the time of
# CMakeLists.txt, which "git archive" sets to the commit's time and unpacking
# keeps. string(TIMESTAMP) dates the changelog with it; cpack reads it from the
# environment for the archive's times, so the CPack project file below puts it
# there when cpack's own environment has none.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date_epoch "")
  find_package(Git QUIET)
  if(Git_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT source_date_epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt source_date_epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})
endif()
set(source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/deb/cpack-project.cmake @ONLY CONTENT [[
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "@source_date_epoch@")
endif()
]])
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/deb/cpack-project.cmake)

# Man pages and the changelog, compressed as Debian expects (no name or time
# stamp in the gzip header, so that rebuilds give the same bytes).
find_program(GZIP_PROGRAM gzip REQUIRED)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog @ONLY)
# Each release has its entry, written by hand: the newest must be this version's.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^sealed-lines \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog.in has no entry for ${PROJECT_VERSION} at the top: ${changelog_top}")
endif()
set(compressed_docs)
foreach(source IN ITEMS ${installed_programs} changelog)
  if(source STREQUAL "changelog")
    set(input ${PROJECT_BINARY_DIR}/deb/changelog)
    set(output ${PROJECT_BINARY_DIR}/deb/changelog.gz)
  else()
    set(input ${PROJECT_SOURCE_DIR}/man/${source}.1)
    set(output ${PROJECT_BINARY_DIR}/man/${source}.1.gz)
  endif()
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND ${GZIP_PROGRAM} -9nc ${input} > ${output}
                     DEPENDS ${input} VERBATIM)
  list(APPEND compressed_docs ${output})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})

foreach(name IN LISTS installed_programs)
  install(FILES ${PROJECT_BINARY_DIR}/man/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The README as the package ships it: its links to the licence files, which
# stay in the source tree (the copyright file holds what they say), become
# their names.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/README.md
                   COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/README.md
                           -DOUTPUT=${PROJECT_BINARY_DIR}/deb/README.md -P ${CMAKE_CURRENT_LIST_DIR}/deb/readme.cmake
                   DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/deb/readme.cmake VERBATIM)
add_custom_target(packaged_readme ALL DEPENDS ${PROJECT_BINARY_DIR}/deb/README.md)
install(FILES ${PROJECT_BINARY_DIR}/deb/README.md ${PROJECT_SOURCE_DIR}/SECURITY.md ${PROJECT_SOURCE_DIR}/BENCHMARKS.md
              ${CMAKE_CURRENT_LIST_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/bench/seal_open.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
# docs/ beside the README, so that the links between the documents hold as
# they do in the source tree.
install(FILES ${PROJECT_SOURCE_DIR}/docs/FAQ.md ${PROJECT_SOURCE_DIR}/docs/LINKS.md ${PROJECT_SOURCE_DIR}/docs/TESTING.md
              ${PROJECT_SOURCE_DIR}/docs/MAINTAINING.md ${PROJECT_SOURCE_DIR}/docs/SERVICE.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sealed-lines)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SEALED_LINES_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "typed lines over TCP, each sealed with AES-256-GCM")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A server and a client that carry lines typed at the client over one TCP\n"
  "connection. Each line is sealed with AES-256-GCM under a key, an IV and\n"
  "associated data that both ends read from the environment and a .env file;\n"
  "the server verifies and prints each line and answers whether it\n"
  "authenticated. sealed-lines-env writes such files with fresh random\n"
  "material and checks them.\n"
  "\n"
  "The protocol reuses one IV for every line and has no replay protection:\n"
  "read SECURITY.md before use.")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/directory-modes.cmake)
# Running servers restart after an upgrade and stop before removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm
    ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
include(${CMAKE_CURRENT_LIST_DIR}/service.cmake)
include(CPack)
