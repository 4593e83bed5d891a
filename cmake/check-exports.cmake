# Reads the export table of flicfilter.dll with objdump and checks that
# every export is one of the filter's names at its own ordinal, undecorated,
# and that none is missing. Run as: cmake -DOBJDUMP=... -DDLL=... -P this.
set(ASSIGNED
  "1 DllMain"
  "100 fltInfo"
  "101 fltLoad"
  "102 fltSave"
  "103 fltGetStamp"
  "104 fltDeletePage"
  "105 fltFreeData")
# Exports that are assigned but not built yet.
set(NOT_YET)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()

string(REGEX MATCH "Ordinal Base ([0-9]+)" base_line "${dump}")
if(NOT base_line)
  message(FATAL_ERROR "${DLL} has no export table")
endif()
set(base ${CMAKE_MATCH_1})

# The name table lists "[index] name"; the ordinal is index + base.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)+)" table "${dump}")
set(names_text "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\\[[ 0-9]+\\] [^\n]+" entries "${names_text}")

set(found)
set(listing)
set(errors)
foreach(entry ${entries})
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${entry}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  set(name "${CMAKE_MATCH_2}")
  string(LENGTH "${ordinal}" digits)
  math(EXPR pad "5 - ${digits}")
  string(REPEAT " " ${pad} spaces)
  list(APPEND listing "${spaces}${ordinal} ${name}")
  list(FIND ASSIGNED "${ordinal} ${name}" at)
  if(at LESS 0)
    list(APPEND errors "${name} at ordinal ${ordinal} is not in the export table of the interface")
  endif()
  list(APPEND found "${name}")
endforeach()

list(SORT listing)
message(STATUS "exports of ${DLL} (ordinal name):")
foreach(line ${listing})
  message(STATUS "${line}")
endforeach()

# Every address slot in use must carry a name: no export by ordinal only.
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\] [0-9a-f]+ Export RVA" slots "${dump}")
list(LENGTH slots slot_count)
list(LENGTH entries name_count)
if(NOT slot_count EQUAL name_count)
  list(APPEND errors "${slot_count} exported addresses but ${name_count} names")
endif()

foreach(assigned ${ASSIGNED})
  string(REGEX MATCH "([0-9]+) (.+)" _ "${assigned}")
  set(name "${CMAKE_MATCH_2}")
  list(FIND found "${name}" at)
  list(FIND NOT_YET "${name}" pending)
  if(at LESS 0 AND pending LESS 0)
    list(APPEND errors "${name} is missing at ordinal ${CMAKE_MATCH_1}")
  elseif(NOT at LESS 0 AND NOT pending LESS 0)
    list(APPEND errors "${name} is exported but still listed as not built")
  endif()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "export table of ${DLL}:\n  ${text}")
endif()
