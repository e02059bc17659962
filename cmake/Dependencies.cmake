find_package(JUCE 7.0.5 EXACT CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
# The tests' HTTP client (the monitor serves HTTP itself); Debian builds it as a shared library.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The endpoint's web configuration: its YAML, TLS, and bcrypt checks of basic-auth passwords.
pkg_check_modules(YAML_CPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
find_package(OpenSSL 3 REQUIRED)

# FFmpeg is loaded at run time; only its headers are used at build time, for the
# structure layouts of the version the build knows.
find_path(HALVARIN_FFMPEG_INCLUDE_DIR libavformat/avformat.h
          PATHS /usr/include/x86_64-linux-gnu /usr/include REQUIRED)

if(HALVARIN_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(HALVARIN_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
