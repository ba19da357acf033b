# Helpers shared by every folder of the project.

# Warnings for the project's own code; third-party headers are included as SYSTEM.
function(velmarin_warnings target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Collects the C++ sources of the given folders (relative to the current source
# directory); folders that do not exist or hold no source contribute nothing.
function(velmarin_collect_sources out_var)
  set(_all)
  foreach(_dir IN LISTS ARGN)
    file(GLOB _found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*.cpp)
    list(APPEND _all ${_found})
  endforeach()
  list(SORT _all)
  set(${out_var} ${_all} PARENT_SCOPE)
endfunction()

# The libraries (the system, the stand-ins, the simulation) compile as unity
# batches when this is on, as in the sanitizer test builds: a batch
# instantiates the templates its files share once, not once per file. Off by
# default, so that an ordinary build compiles every file alone and a missing
# include still shows.
option(VELMARIN_UNITY_LIBRARIES "Compile the libraries in unity batches" OFF)
set(VELMARIN_UNITY_LIBRARY_BATCH 8 CACHE STRING "Library files per unity batch")
function(velmarin_unity_library target)
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${VELMARIN_UNITY_LIBRARIES}
    UNITY_BUILD_BATCH_SIZE ${VELMARIN_UNITY_LIBRARY_BATCH})
endfunction()

# Adds a static library from the given sources, or an interface library while a
# subsystem has no source yet. Sets <target>_SCOPE to the keyword (PUBLIC or
# INTERFACE) with which usage requirements are attached to it.
function(velmarin_add_library target)
  if(ARGN)
    add_library(${target} STATIC ${ARGN})
    velmarin_warnings(${target})
    velmarin_unity_library(${target})
    set(${target}_SCOPE PUBLIC PARENT_SCOPE)
  else()
    add_library(${target} INTERFACE)
    set(${target}_SCOPE INTERFACE PARENT_SCOPE)
  endif()
endfunction()

# Compile options for the code of tests and benchmarks only (not the system
# they exercise), e.g. -O0 in the sanitizer builds: that code is set-up and
# waiting, and builds in about half the time without optimisation.
set(VELMARIN_TEST_CODE_OPTIONS "" CACHE STRING
  "Extra compile options for test and benchmark sources (e.g. -O0)")
function(velmarin_test_code_options target)
  if(VELMARIN_TEST_CODE_OPTIONS)
    separate_arguments(_options UNIX_COMMAND "${VELMARIN_TEST_CODE_OPTIONS}")
    target_compile_options(${target} PRIVATE ${_options})
  endif()
endfunction()
