# Run by `cmake --install`: writes the files that name the install's own paths, the desktop file
# (which hands orbrand:// links to the app) and the daemon's systemd user unit. Expects
# ORBRAND_APP_SHARE, the source folder of their templates.

set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/Orbrand.app")
set(_app "${CMAKE_INSTALL_PREFIX}/Orbrand.app")
if(_app MATCHES "[\n\r]")
  message(FATAL_ERROR "the install folder's path holds a line break, which no desktop file or unit can name")
endif()
# systemd refuses a program path with quotes or backslashes, however it is quoted.
if(_app MATCHES "[\"'\\]")
  message(FATAL_ERROR "the install folder's path holds a quote or a backslash, which a systemd unit cannot name")
endif()

# The program of a unit's command line: its specifiers escaped, and quoted when it holds blanks.
# (Variables are not expanded in the program's own path.)
function(_orbrand_unit_program out text)
  string(REPLACE "%" "%%" text "${text}")
  if(text MATCHES "[ \t]")
    set(text "\"${text}\"")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# One argument of a desktop file's Exec key: quoted when it holds a reserved character, then
# escaped as the key's string value, with "%" doubled.
function(_orbrand_exec_word out text)
  if(text MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "`" "\\`" text "${text}")
    string(REPLACE "$" "\\$" text "${text}")
    set(text "\"${text}\"")
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "%" "%%" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

_orbrand_exec_word(ORBRAND_APP_EXEC "${_app}/bin/orbrand")
set(ORBRAND_APP_ICON "${_app}/share/icons/hicolor/scalable/apps/no.orbrand.Orbrand.svg")
string(REPLACE "\\" "\\\\" ORBRAND_APP_ICON "${ORBRAND_APP_ICON}")
configure_file("${ORBRAND_APP_SHARE}/no.orbrand.Orbrand.desktop.in"
               "${_root}/share/applications/no.orbrand.Orbrand.desktop" @ONLY)
message(STATUS "Installing: ${_root}/share/applications/no.orbrand.Orbrand.desktop")

_orbrand_unit_program(ORBRAND_DAEMON_EXEC "${_app}/bin/orbrandd")
configure_file("${ORBRAND_APP_SHARE}/no.orbrand.orbrandd.service.in"
               "${_root}/share/systemd/user/no.orbrand.orbrandd.service" @ONLY)
message(STATUS "Installing: ${_root}/share/systemd/user/no.orbrand.orbrandd.service")
