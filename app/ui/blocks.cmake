# The blocks shared by the panel and the preview window. Their rules (slider maths, value
# texts, Reset's enabling, the status overlay, the picker's options) are a library free of
# Qt, tested headless; the widgets draw from them.
add_library(corvane_ui_rules STATIC
  blocks/slider_layout.cpp
  blocks/block_rules.cpp)
set_target_properties(corvane_ui_rules PROPERTIES AUTOMOC OFF AUTORCC OFF)
target_include_directories(corvane_ui_rules PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(corvane_ui_rules PUBLIC app_settings platform_capture
  PRIVATE corvane_warnings)

add_library(corvane_ui_blocks STATIC
  blocks/auto_button.cpp
  blocks/camera_picker.cpp
  blocks/color_controls.cpp
  blocks/corner_button.cpp
  blocks/desktop_links.cpp
  blocks/divider.cpp
  blocks/gradient_slider.cpp
  blocks/model_button.cpp
  blocks/overflow_menu.cpp
  blocks/reset_button.cpp
  blocks/status_overlay.cpp
  blocks/style.cpp
  blocks/symbol_button.cpp
  blocks/toggle_switch.cpp
  blocks/virtual_camera_section.cpp
  blocks/window_visibility_view.cpp
  blocks/corvane_symbols.qrc
  blocks/shell_actions.h
  blocks/shell_keys.h)
target_link_libraries(corvane_ui_blocks
  PUBLIC corvane_ui_rules app_core_model app_video_snapshot Qt6::Widgets Qt6::Svg
  PRIVATE corvane_warnings)
# The platform's logger has an operation named emit, so Qt's keywords are not macros here.
target_compile_definitions(corvane_ui_blocks PUBLIC QT_NO_KEYWORDS)

corvane_check_headers(corvane_ui_rules HEADERS blocks/slider_layout.h blocks/block_rules.h
  LIBS corvane_ui_rules)
set_target_properties(corvane_ui_rules_header_check PROPERTIES AUTOMOC OFF AUTORCC OFF)
corvane_check_headers(corvane_ui_blocks
  HEADERS blocks/auto_button.h blocks/camera_picker.h blocks/color_controls.h blocks/corner_button.h
          blocks/desktop_links.h blocks/divider.h blocks/gradient_slider.h
          blocks/model_button.h blocks/overflow_menu.h blocks/reset_button.h blocks/status_overlay.h blocks/style.h
          blocks/symbol_button.h blocks/toggle_switch.h blocks/virtual_camera_section.h
          blocks/window_visibility_view.h blocks/shell_actions.h blocks/shell_keys.h
  LIBS corvane_ui_blocks)
set_target_properties(corvane_ui_blocks_header_check PROPERTIES AUTOMOC OFF)
