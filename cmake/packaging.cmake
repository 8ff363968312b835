# What an install puts where, and the packages made from it: a Debian
# package on Linux, a zip for 64-bit Windows. The version in every one of
# them, the man page and --version is the project's own.

# The changelog's newest entry names the release: it must be this one.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog changelog_head LIMIT_COUNT 1)
string(REGEX MATCH "^code2option \\(([^)]*)\\)" changelog_entry "${changelog_head}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "the newest entry of doc/changelog is for version "
                      "'${CMAKE_MATCH_1}', not for ${PROJECT_VERSION}")
endif()

include(GNUInstallDirs)
set(CPACK_PACKAGE_NAME code2option)
set(CPACK_STRIP_FILES ON)

# A text file for Windows: every line ending in CR LF.
function(add_crlf_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
    VERBATIM)
endfunction()

if(WIN32)
  # One folder with the program and what a Windows user reads beside it,
  # as plain text with CR LF line ends: the README for Windows, the
  # licence, and the manual page rendered as text (the zip has no man).
  find_program(GROFF_PROGRAM groff REQUIRED)
  # The manual names the system's own null device in its dry run.
  set(MANUAL_NULL_DEVICE NUL)
  configure_file(doc/code2option.1.in code2option.1 @ONLY)
  set(windows_text ${PROJECT_BINARY_DIR}/windows-text)
  file(MAKE_DIRECTORY ${windows_text})
  # Plain ASCII, no overstriking: a bullet is an "o", as the ascii device
  # otherwise draws it by overstriking a "+".
  file(WRITE ${windows_text}/plain-bullet.tr ".char \\(bu o\n")
  add_custom_command(OUTPUT ${windows_text}/manual-lf.txt
    COMMAND ${GROFF_PROGRAM} -man -Tascii -P-c -P-b -P-u ${windows_text}/plain-bullet.tr
            ${PROJECT_BINARY_DIR}/code2option.1 > ${windows_text}/manual-lf.txt
    DEPENDS ${PROJECT_BINARY_DIR}/code2option.1
    VERBATIM)
  add_crlf_file(${PROJECT_SOURCE_DIR}/doc/README-windows.txt ${windows_text}/README.txt)
  add_crlf_file(${PROJECT_SOURCE_DIR}/LICENSE ${windows_text}/LICENSE.txt)
  add_crlf_file(${windows_text}/manual-lf.txt ${windows_text}/MANUAL.txt)
  add_custom_target(windows_text ALL DEPENDS
    ${windows_text}/README.txt ${windows_text}/LICENSE.txt ${windows_text}/MANUAL.txt)
  # The texts in a folder of their own: unpacked beside the code files, the
  # zip must give "code2option *.txt" no .txt file of its own to convert.
  install(TARGETS code2option RUNTIME DESTINATION .)
  install(FILES ${windows_text}/README.txt ${windows_text}/LICENSE.txt
                ${windows_text}/MANUAL.txt DESTINATION doc)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  include(CPack)
  return()
endif()

# Debian wants the man page and the changelog compressed, without a time
# stamp in them, so that two builds of one release give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(add_gzipped_file target source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

set(MANUAL_NULL_DEVICE /dev/null)
configure_file(doc/code2option.1.in code2option.1 @ONLY)
add_gzipped_file(man_page ${PROJECT_BINARY_DIR}/code2option.1
                 ${PROJECT_BINARY_DIR}/code2option.1.gz)
add_gzipped_file(changelog ${PROJECT_SOURCE_DIR}/doc/changelog
                 ${PROJECT_BINARY_DIR}/changelog.gz)

install(TARGETS code2option RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack's, or --strip) also drops the compiler's name and
# version, as Debian's own stripping does. The release build has no debug
# information to keep elsewhere.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:code2option>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()")
install(FILES ${PROJECT_BINARY_DIR}/code2option.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "code2option maintainers <maintainers@code2option.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "convert Bouwkamp or table codes into HTML option records, in place")
# The extended description: CPack puts the summary above it, a space before
# each line and a full stop in the empty one.
set(CPACK_PACKAGE_DESCRIPTION
    "code2option is a console tool for people who keep catalogues of squared
squares and squared rectangles. It reads a text file of codes, Bouwkamp code
or table code, one code a line, and writes back over the same file one line
of an HTML selection list for each code, ready to paste into a web page.

The file is only ever replaced by its complete conversion: a full disk, a
read error or a file changed meanwhile leaves it as it was.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
