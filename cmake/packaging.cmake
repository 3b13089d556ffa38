# Installing the program, and its Debian package (cmake --build build --target package).
#
# cmake --install puts the program, its desktop entry and its icon where a
# desktop looks for them: bin/, share/applications/, share/icons/hicolor/.
# PNG sizes of the icon are made from the SVG at build time where
# rsvg-convert (librsvg2-bin) is installed; desktops that read SVG icons need
# none of them.
include(GNUInstallDirs)

install(TARGETS orvanta RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VERSION 1.0)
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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvanta developers <orvanta@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The libraries the program links come from dpkg-shlibdeps; what it needs
# without linking it: the X11/Wayland plugins that open any Qt window, the
# CJK font for the log area and the Chinese texts, and Qt's own Chinese
# strings for the folder dialog.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-noto-cjk, qt6-translations-l10n")
# libheif is loaded by name at the first HEIF picture, so dpkg-shlibdeps
# does not see it.
if(HEIF_FOUND)
  string(REGEX MATCH "^[0-9]+" heif_major "${HEIF_VERSION}")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libheif${heif_major} (>= ${HEIF_VERSION})")
endif()
include(CPack)
