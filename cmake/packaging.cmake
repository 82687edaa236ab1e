# What `cmake --install` adds besides the programs, and the Debian package CPack builds from it
# (scripts/package).

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The manual's pages, which the README points to; installed beside it so its links resolve.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
# qpk carries the explorer page's zstd decoder, from web/'s npm package, and serves it: its licence
# goes with it. What is linked comes from Debian packages, whose copyright files Debian installs.
install(FILES ${PROJECT_SOURCE_DIR}/web/node_modules/zstddec/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}/licences
        RENAME zstddec-LICENSE.txt)

# Man pages written by help2man from each program's --help, so they never drift from it; a
# program with commands gives its --help-all, which lists every command's options. They are built
# with the programs whenever help2man is installed (scripts/bootstrap installs it). help2man reads
# the help as UTF-8, and the page gets only ASCII (man_page_escape.pl).
find_program(VELMORA_HELP2MAN help2man)
find_program(VELMORA_GZIP gzip)
find_program(VELMORA_PERL perl)

function(velmora_man_page program summary help_option)
  # help2man runs the program, which a cross build cannot do here.
  if(NOT VELMORA_HELP2MAN OR NOT VELMORA_GZIP OR NOT VELMORA_PERL OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${VELMORA_HELP2MAN} --no-info --locale=C.UTF-8 --help-option=${help_option}
            --version-string=${PROJECT_VERSION} --name=${summary} --output=${page}.utf8 $<TARGET_FILE:${program}>
    COMMAND ${VELMORA_PERL} ${PROJECT_SOURCE_DIR}/cmake/man_page_escape.pl ${page}.utf8 ${page}
    COMMAND ${VELMORA_GZIP} -9nf ${page}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/man_page_escape.pl
    COMMENT "Writing the man page of ${program}"
    VERBATIM)
  add_custom_target(${program}_man_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

velmora_man_page(dat2qpk "convert DAT resource databases into a QPK archive" --help)
velmora_man_page(qpk "inspect QPK archives" --help-all)
velmora_man_page(dat "inspect DAT resource databases" --help-all)
velmora_man_page(mkdat "write synthetic DAT files" --help)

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
