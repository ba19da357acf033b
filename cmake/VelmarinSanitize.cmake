# Applies VELMARIN_SANITIZE to every target of the project.
if(VELMARIN_SANITIZE)
  string(REPLACE "," ";" _velmarin_sanitizers "${VELMARIN_SANITIZE}")
  if("thread" IN_LIST _velmarin_sanitizers AND "address" IN_LIST _velmarin_sanitizers)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  set(_velmarin_flags -fsanitize=${VELMARIN_SANITIZE} -fno-omit-frame-pointer)
  # Reports need line tables (-g1 is enough); a build type that already asks
  # for debug information keeps its own level.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _velmarin_build_type)
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_velmarin_build_type}}" MATCHES "(^| )-g")
    list(APPEND _velmarin_flags -g1)
  endif()
  if("undefined" IN_LIST _velmarin_sanitizers)
    list(APPEND _velmarin_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_velmarin_flags})
  add_link_options(-fsanitize=${VELMARIN_SANITIZE})
  add_compile_definitions(VELMARIN_SANITIZED=1)
  if("thread" IN_LIST _velmarin_sanitizers)
    add_compile_definitions(VELMARIN_TSAN=1)
  else()
    # Every test case runs in a process of its own: a position-dependent
    # executable starts in half the time, without the hundreds of thousands of
    # relative relocations the sanitizers' metadata brings.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  endif()
endif()
