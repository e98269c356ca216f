# SPDX-License-Identifier: MIT
# The shipped programs and the benches are linked whole (link-time
# optimisation): the kits' operations are small, called for every line or
# byte, and each lives in a file of its own, so only the linker can fold a
# kit call into its caller. The libraries' objects carry both the
# optimiser's form and plain code, so the tests link them as usual: a
# one-line change relinks the programs whole and each test quickly.
# Sanitizer builds go without: they measure nothing and link faster.
option(SR_LTO "Link the optimised programs and benches whole (link-time optimisation)" ON)
set(sr_lto OFF)
if(SR_LTO AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize="
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT sr_lto_supported OUTPUT sr_lto_why LANGUAGES C CXX)
  if(sr_lto_supported)
    set(sr_lto ON)
  else()
    message(STATUS "Link-time optimisation not available: ${sr_lto_why}")
  endif()
endif()

# The targets made in dir and the folders below it.
function(sr_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    sr_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every folder is added: the product folders' libraries keep
# the optimiser's form beside their code, their programs and the benches
# link whole, and every other program (the tests) links the plain code.
function(sr_link_whole)
  if(NOT sr_lto)
    return()
  endif()
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  set(whole_programs "")
  foreach(dir kits sessionrun pcxshow hostsim)
    sr_targets_under(${PROJECT_SOURCE_DIR}/${dir} targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
        target_compile_options(${t} PRIVATE $<${optimised}:-flto=auto;-ffat-lto-objects>)
      elseif(type STREQUAL "EXECUTABLE")
        list(APPEND whole_programs ${t})
      endif()
    endforeach()
  endforeach()
  if(SR_BUILD_BENCH)
    sr_targets_under(${PROJECT_SOURCE_DIR}/bench targets)
    list(APPEND whole_programs ${targets})
  endif()
  sr_targets_under(${PROJECT_SOURCE_DIR} everything)
  foreach(t IN LISTS everything)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    if(t IN_LIST whole_programs)
      target_compile_options(${t} PRIVATE $<${optimised}:-flto=auto>)
      target_link_options(${t} PRIVATE $<${optimised}:-flto=auto>)
    else()
      target_link_options(${t} PRIVATE $<${optimised}:-fno-lto>)
    endif()
  endforeach()
endfunction()
