# The blocks' rules headless, and the blocks as widgets on the model (offscreen).
corvane_add_test(NAME ui_rules_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_rules_test.cpp
  LIBS corvane_ui_rules)
corvane_add_qt_test(NAME ui_blocks_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blocks_test.cpp ${CMAKE_CURRENT_LIST_DIR}/model_rig.h
          ${CMAKE_CURRENT_LIST_DIR}/screenshot_test.cpp
  LIBS corvane_ui_blocks Qt6::Test camera_extension_core platform_cmio_core
       platform_capture_synthetic platform_sysext_scripted)
