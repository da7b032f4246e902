# The desktop entry (kelpo-viewer.desktop.in beside this file) for the program at a given path. Used by
# install-time.cmake, and by scripts/run as a script:
#   cmake -DKELPO_VIEWER_PROGRAM=PATH -DKELPO_DESKTOP_ENTRY=FILE -P desktop-entry.cmake
set(KELPO_DESKTOP_ENTRY_DIR "${CMAKE_CURRENT_LIST_DIR}")

# The program as Exec's first argument, written as the file stores it. Quoted only when it holds a
# reserved character: launchers that split Exec at spaces take quotes as part of the name. Inside the
# quotes \ " ` $ are escaped. Then % is doubled, and the file's string escape doubles each backslash.
function(kelpo_desktop_exec_program program out)
  set(value "${program}")
  string(REGEX MATCH "[ \t\n\"'\\\\<>~|&;$*?#()`=]" reserved "${value}")
  if(NOT reserved STREQUAL "")
    string(REPLACE "\\" "\\\\" value "${value}")
    foreach(character "\"" "`" "$")
      string(REPLACE "${character}" "\\${character}" value "${value}")
    endforeach()
    set(value "\"${value}\"")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "%" "%%" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(kelpo_write_desktop_entry program file)
  kelpo_desktop_exec_program("${program}" exec)
  file(READ "${KELPO_DESKTOP_ENTRY_DIR}/kelpo-viewer.desktop.in" entry)
  string(REPLACE "@KELPO_VIEWER_EXEC@" "${exec}" entry "${entry}")
  file(WRITE "${file}" "${entry}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kelpo_write_desktop_entry("${KELPO_VIEWER_PROGRAM}" "${KELPO_DESKTOP_ENTRY}")
endif()
