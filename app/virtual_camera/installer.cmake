# SystemExtensionManager: the camera extension's installer on the sysext interface.
add_library(app_virtual_camera_installer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/system_extension_manager.cpp)
target_link_libraries(app_virtual_camera_installer PUBLIC platform_sysext platform_log
  platform_dispatch PRIVATE corvane_warnings)
