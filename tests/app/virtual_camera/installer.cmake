# SystemExtensionManager against the scripted extension manager, and against the Linux
# installer for the messages its failures reach the user with.
if(TARGET app_virtual_camera_installer AND TARGET platform_sysext_scripted)
  corvane_add_test(NAME app_virtual_camera_installer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_extension_manager_test.cpp
    LIBS app_virtual_camera_installer platform_sysext_scripted platform_log platform_dispatch)
endif()
if(TARGET app_virtual_camera_installer AND TARGET platform_sysext_linux)
  corvane_add_test(NAME app_virtual_camera_linux_installer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux_installer_messages_test.cpp
    LIBS app_virtual_camera_installer platform_sysext_linux platform_log platform_dispatch)
endif()
