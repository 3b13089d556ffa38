# The program's folder on Windows (cmake --install build --prefix DIR):
# orvanta.exe, linked statically with Qt and the compiler's runtime, Qt's
# Chinese strings for the folder chooser and message boxes in translations/,
# and the qt.conf that makes Qt look for them beside the program. The NSIS
# installer (orvanta.nsi) and the portable zip hold this folder as it is.
#
# The test programs find the same files beside them in the build folder.
set(ORVANTA_QT_TRANSLATIONS /usr/share/qt6/translations CACHE PATH
    "Folder holding qtbase_zh_CN.qm (Debian package qt6-translations-l10n)")
set(qt_chinese ${ORVANTA_QT_TRANSLATIONS}/qtbase_zh_CN.qm)
if(NOT EXISTS ${qt_chinese})
  message(FATAL_ERROR "${qt_chinese} not found: install qt6-translations-l10n or set ORVANTA_QT_TRANSLATIONS")
endif()
file(COPY ${CMAKE_SOURCE_DIR}/packaging/windows/qt.conf DESTINATION ${CMAKE_BINARY_DIR})
file(COPY ${qt_chinese} DESTINATION ${CMAKE_BINARY_DIR}/translations)

install(TARGETS orvanta RUNTIME DESTINATION .)
install(FILES packaging/windows/qt.conf DESTINATION .)
install(FILES ${qt_chinese} DESTINATION translations)
