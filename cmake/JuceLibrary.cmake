# JUCE's modules compiled once into one static library that the app, every test
# and every benchmark link. It carries the JUCE configuration for all of them.
add_library(halvarin_juce STATIC)

target_link_libraries(halvarin_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_audio_basics
        juce::juce_audio_devices
    PUBLIC
        juce::juce_recommended_config_flags)

# GCC 12 false positives inside JUCE's own sources; project code keeps every warning.
target_compile_options(halvarin_juce PRIVATE -Wno-deprecated-declarations
                                             $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)

target_compile_definitions(halvarin_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=1
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_ALSA=1
        JUCE_JACK=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_USE_XRANDR=1
        JUCE_STANDALONE_APPLICATION=1
    INTERFACE
        $<TARGET_PROPERTY:halvarin_juce,COMPILE_DEFINITIONS>)

target_include_directories(halvarin_juce
    INTERFACE $<TARGET_PROPERTY:halvarin_juce,INCLUDE_DIRECTORIES>)

find_package(PkgConfig REQUIRED)
# Debian's JUCE uses the system's image codecs and curl; they must follow the library on the link line.
pkg_check_modules(HALVARIN_JUCE_SYSTEM REQUIRED IMPORTED_TARGET libcurl libpng libjpeg zlib)
target_link_libraries(halvarin_juce PUBLIC PkgConfig::HALVARIN_JUCE_SYSTEM)

set_target_properties(halvarin_juce PROPERTIES
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)

# JUCE's headers are most of the time a project file takes to compile: they are parsed once per
# build and reused by every target built with the same flags (halvarin_configure_target's).
set(HALVARIN_JUCE_HEADERS
    <juce_core/juce_core.h>
    <juce_events/juce_events.h>
    <juce_data_structures/juce_data_structures.h>
    <juce_audio_basics/juce_audio_basics.h>
    <juce_audio_devices/juce_audio_devices.h>
    <juce_graphics/juce_graphics.h>
    <juce_gui_basics/juce_gui_basics.h>)

add_library(halvarin_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHeaders.cpp)
target_link_libraries(halvarin_pch PUBLIC halvarin_juce PRIVATE juce::juce_recommended_warning_flags)
target_include_directories(halvarin_pch PUBLIC ${PROJECT_SOURCE_DIR})
target_precompile_headers(halvarin_pch PRIVATE ${HALVARIN_JUCE_HEADERS})

# Project code: JUCE's warning level, nothing suppressed.
function(halvarin_configure_target target)
    target_link_libraries(${target} PUBLIC halvarin_juce PRIVATE juce::juce_recommended_warning_flags)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_precompile_headers(${target} REUSE_FROM halvarin_pch)
endfunction()
