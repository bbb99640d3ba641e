; The Windows installer, made by scripts/package-windows with Debian's NSIS (makensis). Defines it
; passes: VERSION, STAGE (the program's folder as `cmake --install` lays it out), OUTFILE, and
; FILE_LIST (Delete/RMDir lines for exactly the staged files, so that the uninstaller removes what
; was installed and nothing else). Silent use: setup.exe /S [/D=C:\Folder], uninstall.exe /S.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "x64.nsh"
!include "WordFunc.nsh"

!define APP_NAME "Vexmora VPN"
!define APP_EXE "vexmora-vpn.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VexmoraVPN"
; ss:// links open in the program, for every user of the machine.
!define PROTOCOL_KEY "Software\Classes\ss"
; The folder of the machine-wide deployment.conf, read by every user's program: Administrators own
; it, they and SYSTEM alone may change it or what it holds, users may read (and the files it holds
; inherit that). Anyone may create a folder in ProgramData, so one that is already there may be a
; standard user's.
!define MACHINE_FOLDER_SDDL "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
!define OWNER_AND_DACL 5 ; OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION

Name "${APP_NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

!define MUI_ICON "${STAGE}/vexmora-vpn.ico"
!define MUI_UNICON "${STAGE}/vexmora-vpn.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP_EXE}"
!define MUI_FINISHPAGE_TEXT "Put the server's address and password in %APPDATA%\vexmora-vpn\deployment.conf (an example is in $INSTDIR)."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ; The program is 64-bit only; the registry view must match the Program Files folder.
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${APP_NAME} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

; Says what was done about the machine-wide folder: in the details list, and on standard output when
; there is one (a deployment script that ran the installer with /S and kept its output).
Function Say
  Exch $0
  Push $1
  DetailPrint "$0"
  System::Call 'kernel32::GetStdHandle(i -11) p .r1'
  ${If} $1 P<> 0
  ${AndIf} $1 P<> -1
    FileWrite $1 "$0$\r$\n"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macro Say text
  Push "${text}"
  Call Say
!macroend

; A security descriptor as SDDL text (owner and DACL) into $R9, with the DACL's auto-inherited flag
; left out: Windows sets it or not as the folder was made, and it changes no one's access.
!macro SddlOf descriptor
  StrCpy $R9 ""
  System::Call 'advapi32::ConvertSecurityDescriptorToStringSecurityDescriptorW(p ${descriptor}, i 1, i ${OWNER_AND_DACL}, *p .R8, p 0) i .R7'
  ${If} $R7 <> 0
    System::Call 'kernel32::lstrcpynW(w .R9, p R8, i ${NSIS_MAX_STRLEN})'
    System::Call 'kernel32::LocalFree(p R8)'
    ${WordReplace} "$R9" "D:PAI(" "D:P(" "+" $R9
  ${EndIf}
!macroend

Function MachineSettingsFolder
  StrCpy $R0 "$APPDATA\vexmora-vpn"
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${MACHINE_FOLDER_SDDL}", i 1, *p .R1, p 0) i .R2'
  ${If} $R2 = 0
    !insertmacro Say "Could not make the access list for $R0; the folder was not made"
    Return
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w R0) i .R3'
  ${If} $R3 = -1
    System::Call '*(i 24, i 0, p R1, i 0, i 0) p .R4' ; SECURITY_ATTRIBUTES
    System::Call 'kernel32::CreateDirectoryW(w R0, p R4) i .R2 ?e'
    Pop $R5
    System::Free $R4
    ${If} $R2 <> 0
      !insertmacro Say "Created $R0 for the machine-wide deployment.conf: only Administrators and SYSTEM may change it"
    ${Else}
      !insertmacro Say "Could not create $R0 (error $R5)"
    ${EndIf}
  ${Else}
    !insertmacro SddlOf R1
    StrCpy $R6 $R9
    StrCpy $R9 ""
    IntOp $R5 $R3 & 0x410 ; FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $R5 = 0x10
      System::Call 'advapi32::GetNamedSecurityInfoW(w R0, i 1, i ${OWNER_AND_DACL}, p 0, p 0, p 0, p 0, *p .R4) i .R2'
      ${If} $R2 = 0
        !insertmacro SddlOf R4
        System::Call 'kernel32::LocalFree(p R4)'
      ${EndIf}
    ${EndIf}
    ${If} $R9 == $R6
      !insertmacro Say "$R0 is already there with its access list for Administrators and SYSTEM: left as it is"
    ${Else}
      StrCpy $R5 "$R0 is already there, but not as this installer makes it (found: $R9, attributes $R3): left as it is."
      StrCpy $R5 "$R5 Vexmora VPN reads a deployment.conf there only when Administrators or SYSTEM own the folder and the file and no one else may change them."
      !insertmacro Say "$R5"
      MessageBox MB_ICONEXCLAMATION "$R5" /SD IDOK
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::LocalFree(p R1)'
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\vexmora-vpn.ico"
  Call MachineSettingsFolder

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vexmora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vexmora-vpn.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  WriteRegStr HKLM "${PROTOCOL_KEY}" "" "URL:Shadowsocks link"
  WriteRegStr HKLM "${PROTOCOL_KEY}" "URL Protocol" ""
  WriteRegStr HKLM "${PROTOCOL_KEY}\DefaultIcon" "" '"$INSTDIR\${APP_EXE}",0'
  ; The shell puts the link in place of %1 as it is, a quote in it included: the program takes all
  ; that follows --open-link as the link, whole, and hands Qt nothing of it.
  WriteRegStr HKLM "${PROTOCOL_KEY}\shell\open\command" "" '"$INSTDIR\${APP_EXE}" --open-link "%1"'
SectionEnd

; Removes what the installer put there, the tunnel program ss-local.exe and its licence texts
; among them. The user's data (%USERPROFILE%\.vexmora-vpn, the deployment settings under %APPDATA%
; and %PROGRAMDATA%) stays.
Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  !include "${FILE_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PROTOCOL_KEY}"
SectionEnd
