# One sanitizer per build tree, applied to everything including the JUCE library,
# so that instrumented and uninstrumented code never mix.
if(HALVARIN_SANITIZER STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(HALVARIN_SANITIZER STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(NOT HALVARIN_SANITIZER STREQUAL "")
    message(FATAL_ERROR "HALVARIN_SANITIZER must be empty, thread or address")
endif()
