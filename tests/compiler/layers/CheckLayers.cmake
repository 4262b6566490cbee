# Fails when a compiler library includes a header of a library above it.
# The libraries, bottom first; a folder may include from itself and from
# the folders before it.
#   cmake -DSOURCE_DIR=<top of the tree> -P CheckLayers.cmake
set(layers ir opcodes il opt simplify backend core)
set(problems "")
list(LENGTH layers count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET layers ${i} folder)
  file(GLOB sources ${SOURCE_DIR}/compiler/${folder}/*.h ${SOURCE_DIR}/compiler/${folder}/*.cpp
       ${SOURCE_DIR}/compiler/${folder}/*.def)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include \"compiler/[a-z]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"compiler/([a-z]+)/.*" "\\1" target "${line}")
      list(FIND layers ${target} j)
      if(j EQUAL -1 OR j GREATER i)
        file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
        string(APPEND problems "  ${name}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "compiler libraries include upward:\n${problems}")
endif()
message(STATUS "compiler libraries include only downward")
