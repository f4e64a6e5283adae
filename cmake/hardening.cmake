# Hardened programs, as Debian builds a root daemon that parses what comes in
# on a socket: the flags dpkg-buildflags gives with every hardening feature
# on (stack protector, _FORTIFY_SOURCE, format checks, RELRO and BIND_NOW;
# g++ builds position-independent executables by default). Only the
# hardening flags are taken: optimisation and debug information stay the
# build type's. The sanitizer and fuzz builds instrument the code
# themselves, and _FORTIFY_SOURCE would hide accesses from AddressSanitizer,
# so they go without.

option(KESTRUNE_HARDENING "Build with dpkg-buildflags' hardening flags (never with sanitizers or fuzzing)" ON)
# Whether this build's programs are hardened (the package test checks them
# only then).
set(KESTRUNE_HARDENED OFF)
if(NOT KESTRUNE_HARDENING OR KESTRUNE_SANITIZE OR KESTRUNE_FUZZ)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

# The flags of one dpkg-buildflags variable that belong to a hardening
# feature, as a list.
function(kestrune_hardening_flags variable out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${variable}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags INCLUDE REGEX "^(-fstack-|-fcf-protection|-D_FORTIFY_SOURCE|-Wformat|-Werror=format|-Wl,-z,|-f[Pp][Ii][Ee]|-pie)")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

kestrune_hardening_flags(CPPFLAGS hardening_cppflags)
kestrune_hardening_flags(CXXFLAGS hardening_cxxflags)
kestrune_hardening_flags(LDFLAGS hardening_ldflags)
# _FORTIFY_SOURCE needs the optimiser; glibc warns (an error here) without it.
list(TRANSFORM hardening_cppflags REPLACE "^(-D_FORTIFY_SOURCE.*)$" "$<$<NOT:$<CONFIG:Debug>>:\\1>")
add_compile_options(${hardening_cppflags} ${hardening_cxxflags})
add_link_options(${hardening_ldflags})
message(STATUS "Hardening: ${hardening_cppflags} ${hardening_cxxflags} ${hardening_ldflags}")
set(KESTRUNE_HARDENED ON)
