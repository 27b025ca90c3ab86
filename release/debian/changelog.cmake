# Writes the Debian changelog from CHANGELOG.md, at build time:
#
#   cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=dovrel
#         -DVERSION=1.0.0 "-DMAINTAINER=Name <address>" -P changelog.cmake
#
# Each "## VERSION - YYYY-MM-DD" section becomes one entry, newest first, and
# each of its "- " items one "  * " item; an item's further lines keep their
# place under it. Text before the first section is left out. The newest
# section must be VERSION, the project's.
foreach(name CHANGELOG OUTPUT PACKAGE VERSION MAINTAINER)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "changelog.cmake needs -D${name}=...")
  endif()
endforeach()

file(READ ${CHANGELOG} text)
# One list item a line: semicolons and brackets would split or join items.
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "[" "<open>" text "${text}")
string(REPLACE "]" "<close>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(days Sun Mon Tue Wed Thu Fri Sat)
# Sakamoto's offsets, for the day of the week of a date.
set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)

set(out "")
set(entry "")
set(newest "")
set(number 0)

macro(close_entry)
  if(entry)
    string(APPEND out "${entry}\n -- ${MAINTAINER}  ${stamp}\n\n")
    set(entry "")
  endif()
endmacro()

foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "^## ")
    if(NOT line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
      message(FATAL_ERROR "${CHANGELOG}:${number}: not a section \"## VERSION - YYYY-MM-DD\": ${line}")
    endif()
    close_entry()
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    if(NOT newest)
      set(newest ${version})
    endif()
    math(EXPR m "${month} - 1")
    list(GET months ${m} month_name)
    list(GET offsets ${m} offset)
    set(y ${year})
    if(month LESS 3)
      math(EXPR y "${y} - 1")
    endif()
    math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
    list(GET days ${weekday} day_name)
    if(day LESS 10)
      set(day "0${day}")
    endif()
    set(stamp "${day_name}, ${day} ${month_name} ${year} 00:00:00 +0000")
    set(entry "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
  elseif(NOT newest OR line STREQUAL "")
    # Before the first section, or between items.
  elseif(line MATCHES "^- (.*)")
    string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)")
    string(APPEND entry "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "${CHANGELOG}:${number}: neither an item nor its continuation: ${line}")
  endif()
endforeach()
close_entry()

if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the newest section is ${newest}, not ${VERSION}")
endif()
string(REPLACE "<semicolon>" ";" out "${out}")
string(REPLACE "<open>" "[" out "${out}")
string(REPLACE "<close>" "]" out "${out}")
string(REGEX REPLACE "\n\n$" "\n" out "${out}")
# Debian's tools take an entry's lines to be at most 80 characters long.
string(REPLACE "\n" ";" written "${out}")
foreach(line IN LISTS written)
  string(LENGTH "${line}" length)
  if(length GREATER 80)
    message(FATAL_ERROR "${CHANGELOG}: a changelog line of ${length} characters: ${line}")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${out}")
