# Build settings: every value a build may change, written into one generated header.
# The hosts sit under the reserved ".invalid" domain so that an unconfigured build
# never reaches somebody else's server; an operator sets the real ones with -D.
set(TACHYMARK_CONFIG_URL "https://config.tachymark.invalid/api/cli/config"
    CACHE STRING "Configuration service endpoint (HTTPS)")
set(TACHYMARK_RESULT_URL "https://results.tachymark.invalid/api/embed/api.php"
    CACHE STRING "Built-in result service endpoint (HTTPS)")
set(TACHYMARK_WEB_HOST "www.tachymark.invalid"
    CACHE STRING "Host whose route identifies the device")
# Shared with the test servers; obfuscation of the line protocol, not a secret.
set(TACHYMARK_KEY_MASK "5a1c9e37b2f04d68e1a3c7590b2d4f86a9e0c1b3d5f7092b4d6f8a1c3e5b7d90"
    CACHE STRING "32-byte command-key mask, 64 hex digits")

# Appended to the two speeds before they are hashed into the uploaded result's
# check value; the result service expects the same 4 characters.
set(TACHYMARK_RESULT_HASH_SUFFIX "t4Qm"
    CACHE STRING "4-character suffix of the result check value (letters and digits)")

# The version is the project's (the top CMakeLists.txt), written nowhere else.
set(TACHYMARK_VERSION_TEXT "${PROJECT_VERSION}")
set(TACHYMARK_BUILD_TEXT "1.c732eb82cf")
set(TACHYMARK_COMMIT_TEXT "c732eb82cf")
# The version line and the application identifier name the build's target: the
# compiler's own, so that they are true of the machine the program is built for.
if(CMAKE_CXX_COMPILER_TARGET)
  set(TACHYMARK_TARGET_TRIPLE "${CMAKE_CXX_COMPILER_TARGET}")
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE TACHYMARK_TARGET_TRIPLE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT TACHYMARK_TARGET_TRIPLE)
  set(TACHYMARK_TARGET_TRIPLE "${CMAKE_SYSTEM_PROCESSOR}-linux")
endif()
string(REGEX REPLACE "-.*$" "" TACHYMARK_TARGET_ARCH "${TACHYMARK_TARGET_TRIPLE}")

if(NOT TACHYMARK_KEY_MASK MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TACHYMARK_KEY_MASK must be 64 hex digits")
endif()
string(LENGTH "${TACHYMARK_KEY_MASK}" _mask_length)
if(NOT _mask_length EQUAL 64)
  message(FATAL_ERROR "TACHYMARK_KEY_MASK must be 64 hex digits")
endif()
if(NOT TACHYMARK_RESULT_HASH_SUFFIX MATCHES "^[0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z]$")
  message(FATAL_ERROR "TACHYMARK_RESULT_HASH_SUFFIX must be 4 letters or digits")
endif()
foreach(_url TACHYMARK_CONFIG_URL TACHYMARK_RESULT_URL)
  if(NOT ${_url} MATCHES "^https://")
    message(FATAL_ERROR "${_url} must be an https URL")
  endif()
endforeach()

set(TACHYMARK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in
               ${TACHYMARK_GENERATED_DIR}/tachymark/BuildSettings.h @ONLY)
