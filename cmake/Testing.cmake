include(GoogleTest)

# halvarin_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [DISPLAY] [E2E] [SERIAL] [TIMEOUT s])
# One executable per test group. DISPLAY tests start their own Xvfb when no display is set.
# Label "concurrency" marks the tests that the ThreadSanitizer build runs; E2E (label "e2e") marks
# the tests that drive the real window by synthetic input, the only ones given a second run.
# Groups run side by side (ctest -j); the cases of one group share its fixtures and run one at a
# time. DISPLAY and SERIAL groups (real-time pace, windows) run alone.
function(halvarin_add_test name)
    cmake_parse_arguments(ARG "DISPLAY;E2E;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE halvarin_test_support ${ARG_LIBS})
    if(ARG_DISPLAY)
        set(marker "${CMAKE_CURRENT_BINARY_DIR}/${name}_needs_display.cpp")
        file(WRITE "${marker}" "extern const bool halvarinTestNeedsDisplay;\nconst bool halvarinTestNeedsDisplay = true;\n")
        target_sources(${name} PRIVATE "${marker}")
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${name})
    if(ARG_E2E)
        list(APPEND ARG_LABELS e2e)
    endif()
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    if(ARG_DISPLAY OR ARG_SERIAL)
        list(APPEND properties RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()
