# What `cmake --install` adds besides the programs, and the Debian package CPack builds from it
# (scripts/package).

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The manual's pages, which the README points to; installed beside it so its links resolve.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")

# Man pages written by help2man from each program's --help, so they never drift from it. They
# are built with the programs whenever help2man is installed (scripts/bootstrap installs it).
find_program(VELMORA_HELP2MAN help2man)
find_program(VELMORA_GZIP gzip)

function(velmora_man_page program summary)
  if(NOT VELMORA_HELP2MAN OR NOT VELMORA_GZIP OR CMAKE_CROSSCOMPILING)  # help2man runs the program
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${VELMORA_HELP2MAN} --no-info --version-string=${PROJECT_VERSION} --name=${summary}
            --output=${page} $<TARGET_FILE:${program}>
    COMMAND ${VELMORA_GZIP} -9nf ${page}
    DEPENDS ${program}
    COMMENT "Writing the man page of ${program}"
    VERBATIM)
  add_custom_target(${program}_man_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

velmora_man_page(dat2qpk "convert DAT resource databases into a QPK archive")
velmora_man_page(qpk "inspect QPK archives")
velmora_man_page(dat "inspect DAT resource databases")
velmora_man_page(mkdat "write synthetic DAT files")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Converts game DAT resource databases into QPK archives")
set(CPACK_PACKAGE_DESCRIPTION
    "dat2qpk converts DAT resource databases into one zstd-compressed QPK archive; qpk and dat inspect archives and DAT files, and mkdat writes synthetic DAT files.")
set(CPACK_PACKAGE_CONTACT "dat2qpk maintainers <dat2qpk@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Run-time dependencies are read off the programs' shared libraries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
