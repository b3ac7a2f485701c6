# The tray shell: the Qt main queue, the panel's placement, the shell's windows and their
# life cycle (offscreen).
corvane_add_qt_test(NAME ui_shell_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell/qt_main_queue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shell/panel_placement_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shell/desktop_shell_test.cpp
  LIBS corvane_ui_shell Qt6::Test camera_extension_core platform_cmio_core
       platform_capture_synthetic platform_sysext_scripted)
