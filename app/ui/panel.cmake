# The tray panel's content: the snapshot preview and the control panel.
add_library(corvane_ui_panel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/panel/control_panel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel/snapshot_preview.cpp)
target_link_libraries(corvane_ui_panel PUBLIC corvane_ui_blocks app_video_snapshot
  PRIVATE corvane_warnings)
corvane_check_headers(corvane_ui_panel HEADERS panel/control_panel.h panel/snapshot_preview.h
  LIBS corvane_ui_panel)
set_target_properties(corvane_ui_panel_header_check PROPERTIES AUTOMOC OFF)
