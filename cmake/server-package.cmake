# The service's installation (the install component "server") and its Debian
# package `quillvault-server`, included by the root CMakeLists.txt when the
# tree builds the service.
#
# `make install` (a full installation) puts the program, its man page, the
# copyright file and the changelog under the prefix. The files that only make
# sense for a system's service manager (the systemd unit, the system user, the
# state directory, /etc/quillvault-server/config) are the package's alone:
# EXCLUDE_FROM_ALL leaves them out of a full installation, and CPack, which
# installs each component on its own, takes them.

set(QUILLVAULT_SERVER_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quillvault-server)

# The man page (section 8: a program that an administrator runs as a service),
# with the version filled in, gzipped without name and time.
configure_file(${PROJECT_SOURCE_DIR}/doc/quillvault-server.8.in
               ${CMAKE_BINARY_DIR}/doc/quillvault-server.8 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/doc/quillvault-server.8.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/doc/quillvault-server.8
          > ${CMAKE_BINARY_DIR}/doc/quillvault-server.8.gz
  DEPENDS ${CMAKE_BINARY_DIR}/doc/quillvault-server.8
  VERBATIM)
set(QUILLVAULT_SERVER_DOC_FILES ${CMAKE_BINARY_DIR}/doc/quillvault-server.8.gz)
if(QUILLVAULT_CHANGELOG)
  list(APPEND QUILLVAULT_SERVER_DOC_FILES ${QUILLVAULT_CHANGELOG}.gz)
endif()
add_custom_target(quillvault_server_doc ALL DEPENDS ${QUILLVAULT_SERVER_DOC_FILES})

install(TARGETS quillvault-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# A stripped installation also drops the compilers' .comment notes, as the
# client's does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
      COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillvault-server\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
" COMPONENT server)
install(FILES ${CMAKE_BINARY_DIR}/doc/quillvault-server.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
# One source tree, one changelog: the service's package carries the same one
# as the client's, under its own name's directory.
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright DESTINATION ${QUILLVAULT_SERVER_DOCDIR}
        COMPONENT server)
if(QUILLVAULT_CHANGELOG)
  install(FILES ${QUILLVAULT_CHANGELOG}.gz DESTINATION ${QUILLVAULT_SERVER_DOCDIR}
          COMPONENT server)
endif()

# The service manager's files, where Debian 12 and 13 keep them.
set(QUILLVAULT_SERVER_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/package/server)
install(FILES ${QUILLVAULT_SERVER_PACKAGE_DIR}/quillvault-server.service
        DESTINATION /usr/lib/systemd/system COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${QUILLVAULT_SERVER_PACKAGE_DIR}/sysusers.conf
        DESTINATION /usr/lib/sysusers.d RENAME quillvault-server.conf COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${QUILLVAULT_SERVER_PACKAGE_DIR}/tmpfiles.conf
        DESTINATION /usr/lib/tmpfiles.d RENAME quillvault-server.conf COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${QUILLVAULT_SERVER_PACKAGE_DIR}/config
        DESTINATION /etc/quillvault-server COMPONENT server EXCLUDE_FROM_ALL)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quillvault-server)
# Both packages are built from the source `quillvault`, whose changelog they carry.
set(CPACK_DEBIAN_SERVER_PACKAGE_SOURCE quillvault)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# The system user and the state directory are made by systemd-sysusers and
# systemd-tmpfiles (systemd's, or the standalone ones where systemd is not
# installed, as in a container).
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS
    "systemd | systemd-standalone-sysusers | systemd-sysusers, systemd | systemd-standalone-tmpfiles | systemd-tmpfiles")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${QUILLVAULT_SERVER_PACKAGE_DIR}/conffiles ${QUILLVAULT_SERVER_PACKAGE_DIR}/postinst
    ${QUILLVAULT_SERVER_PACKAGE_DIR}/prerm ${QUILLVAULT_SERVER_PACKAGE_DIR}/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "notes service for the quillvault client
quillvault-server keeps the notes that the quillvault client encrypts on its
user's machine: it stores only their sealed bytes, in an SQLite file, serves
each note as many times as its owner allowed and until it expires, and
deletes it with its deletion token. It receives abuse reports and contact
messages for the operators. The package runs it as a systemd service under a
system user of its own, in a sandbox.")
list(APPEND CPACK_COMPONENTS_ALL server)
