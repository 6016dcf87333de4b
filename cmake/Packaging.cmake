# SPDX-License-Identifier: GPL-3.0-or-later
# Manual pages and the changelog, compressed as Debian installs them.
set(SONVALE_DOCS_TO_COMPRESS ${CMAKE_SOURCE_DIR}/app/sonvale.1 ${CMAKE_SOURCE_DIR}/cli/sonvale-cli.1
    ${CMAKE_SOURCE_DIR}/resources/debian/changelog)
set(SONVALE_COMPRESSED_DOCS)
foreach(doc ${SONVALE_DOCS_TO_COMPRESS})
    get_filename_component(name ${doc} NAME)
    set(output ${CMAKE_BINARY_DIR}/gz/${name}.gz)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
        COMMAND gzip -9nc ${doc} > ${output}
        DEPENDS ${doc}
        VERBATIM)
    list(APPEND SONVALE_COMPRESSED_DOCS ${output})
endforeach()
add_custom_target(sonvale_compressed_docs ALL DEPENDS ${SONVALE_COMPRESSED_DOCS})

# Installation: one program folder holding the program and the files it looks
# for beside itself, a launcher on the PATH, a menu entry and the icon.
set(SONVALE_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/sonvale)
file(RELATIVE_PATH SONVALE_LAUNCHER_TO_PROGRAM /${CMAKE_INSTALL_BINDIR} /${SONVALE_PROGRAM_DIR})
configure_file(resources/sonvale-launcher.sh.in ${CMAKE_BINARY_DIR}/launcher/sonvale @ONLY)
install(TARGETS sonvale RUNTIME DESTINATION ${SONVALE_PROGRAM_DIR})
install(FILES ${CMAKE_BINARY_DIR}/HAND-M.CUR ${CMAKE_BINARY_DIR}/drag.ico
        DESTINATION ${SONVALE_PROGRAM_DIR})
install(FILES ${CMAKE_BINARY_DIR}/x/o.cjs DESTINATION ${SONVALE_PROGRAM_DIR}/x)
install(DIRECTORY ${CMAKE_BINARY_DIR}/Samples DESTINATION ${SONVALE_PROGRAM_DIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/launcher/sonvale DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS sonvale-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/gz/sonvale.1.gz ${CMAKE_BINARY_DIR}/gz/sonvale-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES resources/com.example.sonvale.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The copyright file names the versions of the sox and ffmpeg programs that
# the build embeds, whose source goes with them.
foreach(package sox ffmpeg)
    string(TOUPPER ${package} name)
    execute_process(COMMAND dpkg-query -W -f=${package}:\${Version} ${package}
                    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "${package}:" "" version "${version}")
    if(version STREQUAL "")
        set(version "(the version installed when it was built)")
    endif()
    set(SONVALE_${name}_VERSION ${version})
endforeach()
configure_file(resources/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/gz/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sonvale)
install(FILES resources/sonvale.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${SONVALE_ASSETS}/sonvale.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES ${SONVALE_ASSETS}/sonvale-64.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps RENAME sonvale.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sonvale)
set(CPACK_PACKAGE_VENDOR "Sonvale")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert batches of WAV recordings into MP3 files")
set(CPACK_PACKAGE_DESCRIPTION
    "Sonvale turns piles of WAV recordings into 48 kHz stereo MP3 files with SoX.
Files and whole folder trees go on a list, a bit rate and a destination are
chosen, and every entry is converted while the window stays usable. No source
is ever overwritten, no result replaces another, and files that could not be
converted are named with the reason.
.
The command-line program sonvale-cli does the same from scripts and ssh
sessions, one conversion per processor.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Sonvale developers <sonvale-support@example.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The libraries the programs link come from dpkg-shlibdeps; these are run,
# or opened only when wanted (FFmpeg's libraries, engines/pool/).
get_property(SONVALE_OPENED_LIBRARY_PACKAGES GLOBAL PROPERTY SONVALE_OPENED_LIBRARY_PACKAGES)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, sox, libsox-fmt-mp3, ffmpeg, ${SONVALE_OPENED_LIBRARY_PACKAGES}")
include(CPack)

