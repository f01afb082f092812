# Installs the systemd user units for an installed program: packaging/harbseal.service,
# harbseal.socket and harbseal-activated.service without their leading comment lines
# on the manual set-up, each ExecStart pointing at the program under the install
# prefix (for the .deb package: /usr/bin/harbseal), its arguments kept.
# Run at install time, with HARBSEAL_SOURCE_DIR, HARBSEAL_BINARY_DIR and
# HARBSEAL_BINDIR set by the install rule.
set(headers
  "harbseal.service" "# Harbseal as a systemd user service:\n#   systemctl --user enable --now harbseal\n"
  "harbseal.socket" "# Harbseal started at the first connection:\n#   systemctl --user enable --now harbseal.socket\n"
  "harbseal-activated.service" "# Harbseal started by harbseal.socket (not enabled on its own).\n")
set(files)
while(headers)
  list(POP_FRONT headers name header)
  file(STRINGS "${HARBSEAL_SOURCE_DIR}/packaging/${name}" lines)
  set(unit "${header}")
  set(leading TRUE)
  foreach(line IN LISTS lines)
    if(leading AND line MATCHES "^#")
      continue()
    endif()
    set(leading FALSE)
    if(line MATCHES "^ExecStart=[^ ]*harbseal( .*)?$")
      string(APPEND unit "ExecStart=${CMAKE_INSTALL_PREFIX}/${HARBSEAL_BINDIR}/harbseal${CMAKE_MATCH_1}\n")
    else()
      string(APPEND unit "${line}\n")
    endif()
  endforeach()
  set(generated "${HARBSEAL_BINARY_DIR}/packaging/${name}")
  file(WRITE "${generated}" "${unit}")
  list(APPEND files "${generated}")
endwhile()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE FILES ${files})
