# The end-to-end tests under Wine that run side by side (tests/e2e, installer/e2e).
#
# Each runs in a network namespace of its own (tests/e2e/own_network.sh: loopback only, so every
# test may serve on the fixed port its launcher was built for) and in a Wine prefix of its own,
# copied from the one the e2e_setup test prepares (so no test sees another's windows, policies or
# processes). e2e_setup also builds the launcher they share, once, before any of them starts.
# Where no namespace can be made (not root), they take one lock for the fixed ports and run one
# after another instead.

include_guard(GLOBAL)

set(VARNEL2_E2E_PREFIXES ${CMAKE_BINARY_DIR}/e2e-prefixes)
if(NOT DEFINED VARNEL2_E2E_OWN_NETWORK)
  execute_process(COMMAND unshare --net true RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(_own ON)
  else()
    set(_own OFF)
  endif()
  set(VARNEL2_E2E_OWN_NETWORK ${_own} CACHE BOOL "Run each end-to-end test in a network namespace of its own")
endif()

# varnel_e2e_test(<name> TIMEOUT <s> COST <expected s> COMMAND <command...>): an end-to-end test of
# the fixture "e2e". COST is its usual length: ctest starts the longest first.
function(varnel_e2e_test name)
  cmake_parse_arguments(E "" "TIMEOUT;COST" "COMMAND" ${ARGN})
  if(VARNEL2_E2E_OWN_NETWORK)
    add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/own_network.sh ${E_COMMAND})
  else()
    add_test(NAME ${name} COMMAND ${E_COMMAND})
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK varnel2_e2e_ports)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT ${E_TIMEOUT} COST ${E_COST}
    FIXTURES_REQUIRED e2e ENVIRONMENT "VARNEL2_E2E_PREFIXES=${VARNEL2_E2E_PREFIXES}")
endfunction()
