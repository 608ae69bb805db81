# Fills in the setup page's settings and writes it twice: as it is served (PAGE, which
# the page's script tests read) and as a C++ raw string literal (EMBED, which
# setup_page.cpp includes). Run by the build:
#   cmake -DTEMPLATE=setup_page.html -DGATEWAY_HOST=api.exness.com -DPAGE=... -DEMBED=...
#         -P embed_page.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${TEMPLATE}" page)
string(FIND "${page}" "@GATEWAY_HOST@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE} has no @GATEWAY_HOST@")
endif()
string(REPLACE "@GATEWAY_HOST@" "${GATEWAY_HOST}" page "${page}")
string(FIND "${page}" ")KRPAGE\"" end)
if(NOT end EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE} holds the raw string's end, )KRPAGE\"")
endif()
file(WRITE "${PAGE}" "${page}")
file(WRITE "${EMBED}" "R\"KRPAGE(${page})KRPAGE\"\n")
