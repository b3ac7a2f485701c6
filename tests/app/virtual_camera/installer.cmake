# SystemExtensionManager against the scripted extension manager.
if(TARGET app_virtual_camera_installer AND TARGET platform_sysext_scripted)
  corvane_add_test(NAME app_virtual_camera_installer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_extension_manager_test.cpp
    LIBS app_virtual_camera_installer platform_sysext_scripted platform_log platform_dispatch)
endif()
