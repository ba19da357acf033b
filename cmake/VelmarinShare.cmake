# Lays out the share directory of the package in the build tree and in the
# install tree, with the ament resource-index marker that ament_index_cpp reads.
set(VELMARIN_SHARE_DIRS config canopen)

file(MAKE_DIRECTORY
  ${VELMARIN_BUILD_PREFIX}/share/ament_index/resource_index/packages
  ${VELMARIN_BUILD_PREFIX}/share/${PROJECT_NAME})
file(TOUCH
  ${VELMARIN_BUILD_PREFIX}/share/ament_index/resource_index/packages/${PROJECT_NAME})
# Copies, as an install holds them: a user who edits the build's params file
# edits no tracked file. A changed or added source file is copied again at the
# next build.
foreach(_dir IN LISTS VELMARIN_SHARE_DIRS)
  set(_copy ${VELMARIN_BUILD_PREFIX}/share/${PROJECT_NAME}/${_dir})
  # Earlier configurations linked the folder to the checkout's own: a copy
  # written through that link would overwrite the tracked file.
  if(IS_SYMLINK ${_copy})
    file(REMOVE ${_copy})
  endif()
  file(GLOB_RECURSE _files RELATIVE ${CMAKE_SOURCE_DIR}/${_dir} CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${_dir}/*)
  foreach(_file IN LISTS _files)
    configure_file(${CMAKE_SOURCE_DIR}/${_dir}/${_file} ${_copy}/${_file} COPYONLY)
  endforeach()
endforeach()

# Environment for tests and scripts run from the build tree. Tests keep ROS 2
# traffic within their process (VELMARIN_DDS=0) unless they choose a DDS domain
# of their own, so that test processes running side by side never meet.
set(VELMARIN_TEST_ENV "AMENT_PREFIX_PATH=${VELMARIN_BUILD_PREFIX};VELMARIN_DDS=0")

include(GNUInstallDirs)
file(WRITE ${CMAKE_BINARY_DIR}/ament_marker/${PROJECT_NAME} "")
install(FILES ${CMAKE_BINARY_DIR}/ament_marker/${PROJECT_NAME}
  DESTINATION share/ament_index/resource_index/packages)
foreach(_dir IN LISTS VELMARIN_SHARE_DIRS)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${_dir}/ DESTINATION share/${PROJECT_NAME}/${_dir})
endforeach()
