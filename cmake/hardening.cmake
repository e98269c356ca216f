# SPDX-License-Identifier: MIT
# Debian's hardening, the flags dpkg-buildflags gives with hardening=+all:
# fortified string and memory functions, the strong stack protector, format
# strings checked, position-independent executables and full RELRO (the
# dynamic relocations resolved at start and then made read-only); and its
# newer defaults, a probed stack (no jump over the guard page) and control
# flow protection where the target has it. Every target of the tree takes
# them, so the tests and benches run the code as it is installed.
option(SR_HARDENING "Build with Debian's hardening flags" ON)
if(NOT SR_HARDENING)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "sr_has${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Fortification needs the optimiser (glibc warns without it), so a Debug
# build goes without; a sanitizer does the same checks and better, and a
# level the builder already chose (CPPFLAGS) stands.
set(sr_given_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
if(NOT sr_given_flags MATCHES "_FORTIFY_SOURCE|-fsanitize=")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
unset(sr_given_flags)
