# Installs the npm airplay-protocol client into PREFIX unless it is there: once per build, before
# the cases that run it, and outside their private networks (npm fetches it from its registry).
set(package airplay-protocol@2.0.2)
if(EXISTS "${PREFIX}/node_modules/airplay-protocol/index.js")
  return()
endif()
file(MAKE_DIRECTORY "${PREFIX}")
execute_process(COMMAND npm install --no-audit --no-fund --loglevel=error --prefix "${PREFIX}"
                        ${package}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm could not install ${package} into ${PREFIX} (it needs the registry, "
                      "over the network): ${rc}\n${out}${err}")
endif()
