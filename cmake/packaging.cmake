# Installing the program, and its Debian package (cmake --build build --target package).
#
# cmake --install puts the window, orvanta, and the command-line converter,
# orvanta-convert, in bin/, the desktop entry and the icon where a desktop
# looks for them (share/applications/, share/icons/hicolor/), a manual page
# for each program in share/man/man1/, and the copyright file and the
# changelog in share/doc/orvanta/. PNG sizes of the icon are made from the SVG
# at build time where rsvg-convert (librsvg2-bin) is installed; desktops that
# read SVG icons need none of them.
#
# The package holds only that: configured with -DBUILD_TESTING=OFF, the
# package target builds nothing else.
include(GNUInstallDirs)

install(TARGETS orvanta RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The build's convert-folder is installed under the package's own name, which
# says whose it is beside other programs in bin/. It is renamed after the
# install of the target, which strips it for the package.
install(TARGETS convert-folder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "file(RENAME \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/convert-folder\"
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvanta-convert\")")
install(FILES packaging/orvanta.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/orvanta.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icon_pngs)
  foreach(size 16 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/orvanta.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${CMAKE_SOURCE_DIR}/packaging/orvanta.svg
      DEPENDS ${CMAKE_SOURCE_DIR}/packaging/orvanta.svg
      VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(icon_pngs ALL DEPENDS ${icon_pngs})
endif()

# Debian keeps manual pages and changelogs compressed, with no name or time
# in the gzip header, so that the same sources make the same package.
find_program(GZIP gzip)
if(GZIP)
  set(compressed)
  foreach(source orvanta.1 orvanta-convert.1 changelog)
    set(gz ${CMAKE_BINARY_DIR}/packaging/${source}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
      COMMAND sh -c "\"$0\" -9n < \"$1\" > \"$2\"" ${GZIP} ${CMAKE_SOURCE_DIR}/packaging/${source} ${gz}
      DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${source}
      VERBATIM)
    list(APPEND compressed ${gz})
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/orvanta.1.gz ${CMAKE_BINARY_DIR}/packaging/orvanta-convert.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvanta")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Turns a folder of JPEG and PNG pictures into one PDF")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Pick a folder and click: every JPEG and PNG under it, at any depth,\n"
  "becomes one A4 page of output.pdf in the working folder, in natural\n"
  "order, photos turned upright by their EXIF orientation. JPEGs go into\n"
  "the PDF byte for byte, PNGs losslessly.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# orvanta_<version>_<architecture>.deb, as apt and dpkg name packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvanta developers <orvanta@orvanta.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The libraries the program links come from dpkg-shlibdeps; what it needs
# without linking it: the X11/Wayland plugins that open any Qt window, the
# CJK font for the log area and the Chinese texts, Qt's own Chinese strings
# for the folder dialog, and Qt's SVG icon engine, which draws the window's
# icon.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-noto-cjk, qt6-translations-l10n, libqt6svg6")
include(CPack)
