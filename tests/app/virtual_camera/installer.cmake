# SystemExtensionManager against the scripted extension manager, and against the Linux
# installer for the messages its failures reach the user with.
corvane_add_test(NAME app_virtual_camera_installer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_extension_manager_test.cpp
  LIBS app_virtual_camera_installer platform_sysext_scripted platform_log platform_dispatch)
corvane_add_test(NAME app_virtual_camera_linux_installer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux_installer_messages_test.cpp
  LIBS app_virtual_camera_installer platform_sysext_linux platform_log platform_dispatch)
