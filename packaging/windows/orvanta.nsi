; The installer of Orvanta for 64-bit Windows, made by scripts/windows.sh:
;
;   makensis -DVERSION=1.0 -DPROGRAM_DIR=folder -DOUTFILE=installer.exe orvanta.nsi
;
; PROGRAM_DIR is the program's folder as `cmake --install` leaves it. The
; installer puts it into Program Files\Orvanta, adds a shortcut with the
; program's Chinese name to the Start menu of every user, an uninstaller and
; the entry in Add/Remove Programs. /S installs (and uninstalls) silently.
; A 64-bit installer: a 32-bit one does not run where Wine has no 32-bit part.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION
  !error "VERSION must be defined (-DVERSION=...)"
!endif
!ifndef PROGRAM_DIR
  !error "PROGRAM_DIR must be defined (-DPROGRAM_DIR=...)"
!endif
!ifndef OUTFILE
  !error "OUTFILE must be defined (-DOUTFILE=...)"
!endif

!define DISPLAY_NAME "Orvanta 图片转PDF"
!define SHORTCUT "$SMPROGRAMS\${DISPLAY_NAME}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Orvanta"
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section
  SetShellVarContext all
  SetRegView 64
  ; The same files as the portable zip, named one by one so that the
  ; uninstaller removes exactly these and nothing a user put beside them.
  SetOutPath "$INSTDIR"
  File "${PROGRAM_DIR}/orvanta.exe"
  File "${PROGRAM_DIR}/qt.conf"
  SetOutPath "$INSTDIR\translations"
  File "${PROGRAM_DIR}/translations/qtbase_zh_CN.qm"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\orvanta.exe" "" "$INSTDIR\orvanta.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orvanta"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvanta.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section Uninstall
  SetShellVarContext all
  SetRegView 64
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\orvanta.exe"
  Delete "$INSTDIR\qt.conf"
  Delete "$INSTDIR\translations\qtbase_zh_CN.qm"
  RMDir "$INSTDIR\translations"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
