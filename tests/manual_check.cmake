# Checks the manual page: groff renders it without a single warning, and its
# OPTIONS section has an entry for every option letter the command line
# accepts and for every compression level, and for nothing else.
#   cmake -DGROFF=groff -DMANUAL=tavol.1 -DCOMMAND_LINE=src/cli/command_line.cpp
#         -P manual_check.cmake
foreach(var GROFF MANUAL COMMAND_LINE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manual_check.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND ${GROFF} -man -Tutf8 -ww ${MANUAL}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff -man -Tutf8 -ww ${MANUAL} (status ${status}):\n${warnings}")
endif()

# Plain text: no bold, underline or escape sequences, ASCII hyphens.
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${MANUAL}
                RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff -man -Tascii ${MANUAL} failed:\n${warnings}")
endif()

file(READ ${COMMAND_LINE} source)
if(NOT source MATCHES "kOptionLetters\\[\\] = \"([A-Za-z]+)\"")
  message(FATAL_ERROR "no kOptionLetters in ${COMMAND_LINE}")
endif()
string(REGEX MATCHALL "." expected "${CMAKE_MATCH_1}")
# Levels 0 to 17, and 99, which the help text leaves out.
foreach(level RANGE 0 17)
  list(APPEND expected ${level})
endforeach()
list(APPEND expected 99)

# The entries of the OPTIONS section: the lines that start at the tag indent
# with a dash. The levels share one entry, "-0, -1, ..., -99".
string(REPLACE ";" "," text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(in_options FALSE)
set(documented "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[A-Z]")
    if(line STREQUAL "OPTIONS")
      set(in_options TRUE)
    else()
      set(in_options FALSE)
    endif()
  elseif(in_options AND line MATCHES "^       -")
    string(REGEX MATCHALL "-([A-Za-z]|[0-9]+)(,| |$)" tags "${line}")
    foreach(tag IN LISTS tags)
      string(REGEX REPLACE "^-([A-Za-z0-9]+).*" "\\1" tag "${tag}")
      list(APPEND documented ${tag})
    endforeach()
  endif()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${documented})
set(extra ${documented})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "manual page OPTIONS: missing [${missing}], not accepted [${extra}]")
endif()
message(STATUS "manual page: no warnings; options ${documented}")
