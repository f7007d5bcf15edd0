# The layer rule: engine <- game (the world) <- game/server, never the other way.
#   - nothing under engine/ includes a game/ header or definitions.h;
#   - nothing under game/ outside game/server/ includes a game/server/ header or libpq.
# Usage: cmake -DROOT=<source tree> -P check_layers.cmake
# Prints one line per offending include and fails when there is any.
if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT is not set")
endif()

set(violations 0)

# check(<folder> <regex of a forbidden include target> <what the rule says> [<excluded sub-folder>])
function(check folder forbidden rule)
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(file ${files})
    file(RELATIVE_PATH rel "${ROOT}" "${file}")
    if(ARGC GREATER 3 AND rel MATCHES "^${ARGV3}/")
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(line MATCHES "#[ \t]*include[ \t]*[\"<](${forbidden})")
        message(STATUS "layer violation: ${rel}: ${line} (${rule})")
        math(EXPR count "${violations} + 1")
        set(violations ${count} PARENT_SCOPE)
        set(violations ${count})
      endif()
    endforeach()
  endforeach()
endfunction()

check(engine "game/|definitions\\.h" "the engine knows no game")
check(game "game/server/|libpq" "the world reaches the server only through game/outbox.h" game/server)

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) break the layer rule")
endif()
message(STATUS "layer rule holds")
