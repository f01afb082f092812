# Installs the systemd user unit for an installed program: packaging/harbseal.service
# without its comment lines on the manual set-up, its ExecStart pointing at the
# program under the install prefix (for the .deb package: /usr/bin/harbseal).
# Run at install time, with HARBSEAL_SOURCE_DIR, HARBSEAL_BINARY_DIR and
# HARBSEAL_BINDIR set by the install rule.
file(STRINGS "${HARBSEAL_SOURCE_DIR}/packaging/harbseal.service" lines)
set(unit "# Harbseal as a systemd user service:\n#   systemctl --user enable --now harbseal\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^#")
    continue()
  elseif(line MATCHES "^ExecStart=")
    string(APPEND unit "ExecStart=${CMAKE_INSTALL_PREFIX}/${HARBSEAL_BINDIR}/harbseal\n")
  else()
    string(APPEND unit "${line}\n")
  endif()
endforeach()
set(generated "${HARBSEAL_BINARY_DIR}/packaging/harbseal.service")
file(WRITE "${generated}" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE FILES "${generated}")
