# The tray shell: the Qt main queue, the tray icon and panel, the preview window's life
# cycle and the desktop entry that the host program runs when a display is set.
if(NOT TARGET app_core_model)
  return()  # a partial build without the model
endif()
add_library(corvane_ui_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shell/qt_main_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/panel_placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/menu_bar_icon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/dbus_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/status_notifier_item.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/content_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/desktop_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/desktop_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/resources/shell.qrc)
target_link_libraries(corvane_ui_shell
  PUBLIC Qt6::Widgets Qt6::Svg Qt6::DBus app_core_model platform_dispatch platform_base
         corvane_sanitizer_suppressions
  PRIVATE corvane_warnings PkgConfig::XCB)
# The model's headers use names that Qt's keywords (emit, signals, slots) would take.
target_compile_definitions(corvane_ui_shell PUBLIC QT_NO_KEYWORDS)
# The real views replace the stand-ins as soon as their areas build.
if(TARGET corvane_ui_panel)
  target_link_libraries(corvane_ui_shell PUBLIC corvane_ui_panel)
  target_compile_definitions(corvane_ui_shell PRIVATE CORVANE_HAS_CONTROL_PANEL=1)
endif()
if(TARGET corvane_ui_preview AND TARGET corvane_ui_blocks)
  target_link_libraries(corvane_ui_shell PUBLIC corvane_ui_preview)
  target_compile_definitions(corvane_ui_shell PRIVATE CORVANE_HAS_PREVIEW_WINDOW_VIEW=1)
endif()
