include(GoogleTest)

# halvarin_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [DISPLAY] [E2E] [SERIAL]
#                   [SHARED_FIXTURES] [REALTIME] [TIMEOUT s])
# One executable per test group; every case is its own ctest test, and cases run side by side
# (ctest -j), within a group as much as across groups.
# - SHARED_FIXTURES: the cases share something outside their process (a stand-in beside the
#   executable), so they run one at a time; other groups still run beside them.
# - SERIAL: timing-bound cases (wall-clock bounds, real-time pace) run alone. DISPLAY groups start
#   their own Xvfb when no display is set and run alone too.
# - REALTIME (label "realtime"): time spent at real-time pace on paths other groups cover, so the
#   sanitizer builds leave them out.
# - Labels "concurrency" and "soak": the groups the ThreadSanitizer build runs, and the only ones it
#   builds; the AddressSanitizer build leaves out the concurrency groups.
# - E2E (label "e2e"): tests that drive the real window by synthetic input, the only ones given a
#   second run.
# - Label "package": the Debian package check (tests/CMakeLists.txt), declared in plain trees only.
add_custom_target(halvarin_tests)

function(halvarin_add_test name)
    cmake_parse_arguments(ARG "DISPLAY;E2E;SERIAL;SHARED_FIXTURES;REALTIME" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE halvarin_test_support ${ARG_LIBS})
    if(HALVARIN_SANITIZER STREQUAL "thread" AND NOT "concurrency" IN_LIST ARG_LABELS AND NOT "soak" IN_LIST ARG_LABELS)
        # Defined, so that the group's own settings still apply, but neither built nor run.
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        return()
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    target_precompile_headers(${name} REUSE_FROM halvarin_test_pch)
    add_dependencies(halvarin_tests ${name})
    if(ARG_DISPLAY)
        set(marker "${CMAKE_CURRENT_BINARY_DIR}/${name}_needs_display.cpp")
        file(WRITE "${marker}" "extern const bool halvarinTestNeedsDisplay;\nconst bool halvarinTestNeedsDisplay = true;\n")
        target_sources(${name} PRIVATE "${marker}")
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT})
    if(ARG_SHARED_FIXTURES)
        list(APPEND properties RESOURCE_LOCK ${name})
    endif()
    if(ARG_E2E)
        list(APPEND ARG_LABELS e2e)
    endif()
    if(ARG_REALTIME)
        list(APPEND ARG_LABELS realtime)
    endif()
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    if(ARG_DISPLAY OR ARG_SERIAL)
        list(APPEND properties RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()
