# SPDX-License-Identifier: MIT
# Optimised builds are linked whole (link-time optimisation): the kits'
# operations are small, called for every line or byte, and each lives in a
# file of its own, so only the linker can fold a kit call into its caller.
# Sanitizer builds go without: they measure nothing and link faster.
option(SR_LTO "Link optimised builds whole (link-time optimisation)" ON)
if(NOT SR_LTO OR "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
  return()
endif()
include(CheckIPOSupported)
check_ipo_supported(RESULT sr_lto_supported OUTPUT sr_lto_why LANGUAGES C CXX)
if(NOT sr_lto_supported)
  message(STATUS "Link-time optimisation not available: ${sr_lto_why}")
  return()
endif()
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
