# Shows that the layer check fails on reverse includes: plants one of each kind in a small tree
# and expects the check to name every one of them.
# Usage: cmake -DCHECKER=<check_layers.cmake> -DWORK=<scratch folder> -P planted_layers.cmake
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/engine/planted.h" "#pragma once\n#include \"game/chunk.h\"\n")
file(WRITE "${WORK}/engine/planted.cpp" "#include \"definitions.h\"\n")
file(WRITE "${WORK}/game/planted.cpp" "#include \"game/outbox.h\"\n#include \"game/server/database.h\"\n")
file(WRITE "${WORK}/game/block/planted.h" "#include <libpq-fe.h>\n")
# Allowed: the server layer includes the world and libpq, the world includes the engine.
file(WRITE "${WORK}/game/server/allowed.cpp" "#include <libpq-fe.h>\n#include \"game/chunk.h\"\n")
file(WRITE "${WORK}/game/allowed.cpp" "#include \"engine/types.h\"\n")

execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${WORK} -P "${CHECKER}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with reverse includes:\n${text}")
endif()
foreach(planted engine/planted.h engine/planted.cpp game/planted.cpp game/block/planted.h)
  if(NOT text MATCHES "layer violation: ${planted}:")
    message(FATAL_ERROR "the layer check did not name ${planted}:\n${text}")
  endif()
endforeach()
if(text MATCHES "allowed\\.cpp")
  message(FATAL_ERROR "the layer check refused an allowed include:\n${text}")
endif()
if(NOT text MATCHES "4 include\\(s\\) break the layer rule")
  message(FATAL_ERROR "the layer check counted the planted includes wrongly:\n${text}")
endif()
message(STATUS "the layer check refuses every planted include")
