# The shared sandboxed servers for tests that want them from CTest: a test
# registered with upcloud_use_harness(<test>) runs after the harness_start
# fixture test has started the servers in UPCLOUD_HARNESS_DIR, finds that
# directory in the environment variable HARNESS_DIR (Harness::start() attaches
# to it), and harness_stop stops them when the last such test is done. The
# directory and its logs stay until the next start.
set(UPCLOUD_HARNESS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/harness)
set(UPCLOUD_HARNESS_DIR ${CMAKE_BINARY_DIR}/harness/shared)

add_test(NAME harness_start COMMAND ${UPCLOUD_HARNESS_SCRIPT} start ${UPCLOUD_HARNESS_DIR})
add_test(NAME harness_stop COMMAND ${UPCLOUD_HARNESS_SCRIPT} stop ${UPCLOUD_HARNESS_DIR})
# A machine without sshd or bwrap reports the start as skipped, not passed.
set_tests_properties(harness_start PROPERTIES FIXTURES_SETUP harness SKIP_RETURN_CODE 77)
set_tests_properties(harness_stop PROPERTIES FIXTURES_CLEANUP harness)

function(upcloud_use_harness test)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED harness)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT HARNESS_DIR=${UPCLOUD_HARNESS_DIR})
  set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK harness_servers)
endfunction()

# A second set of servers of their own (another harness instance, on its own
# port, in harness/<lane>), for tests that run beside those of the shared
# set: upcloud_use_harness_lane(<test> <lane>).
function(upcloud_harness_lane lane)
  set(dir ${CMAKE_BINARY_DIR}/harness/${lane})
  add_test(NAME harness_start_${lane} COMMAND ${UPCLOUD_HARNESS_SCRIPT} start ${dir})
  add_test(NAME harness_stop_${lane} COMMAND ${UPCLOUD_HARNESS_SCRIPT} stop ${dir})
  set_tests_properties(harness_start_${lane} PROPERTIES FIXTURES_SETUP harness_${lane}
    SKIP_RETURN_CODE 77)
  set_tests_properties(harness_stop_${lane} PROPERTIES FIXTURES_CLEANUP harness_${lane})
endfunction()

function(upcloud_use_harness_lane test lane)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED harness_${lane})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    HARNESS_DIR=${CMAKE_BINARY_DIR}/harness/${lane})
  set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK harness_servers_${lane})
endfunction()
