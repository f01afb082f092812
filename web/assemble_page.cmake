# Makes the installed console page: web/HTMLFile.html with harbseal.js put inline in
# place of its <script src="harbseal.js"> line, so that the agent serves one file
# that needs nothing else. Usage: cmake -DPAGE=... -DCLIENT=... -DOUT=... -P assemble_page.cmake
file(READ "${PAGE}" page)
file(READ "${CLIENT}" client)
set(marker "<script src=\"harbseal.js\"></script>")
string(FIND "${page}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no line ${marker}")
endif()
string(FIND "${client}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "${CLIENT} holds </script and cannot be put inline")
endif()
string(REPLACE "${marker}" "<script>\n${client}</script>" page "${page}")
file(WRITE "${OUT}" "${page}")
