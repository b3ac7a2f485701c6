# The tray shell: the Qt main queue, the tray icon and panel, the preview window's life
# cycle and the desktop entry that the host program runs when a display is set.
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
  PUBLIC Qt6::Widgets Qt6::Svg Qt6::DBus app_core_model corvane_ui_panel corvane_ui_preview
         platform_dispatch platform_base corvane_sanitizer_suppressions
  PRIVATE corvane_warnings PkgConfig::XCB)
# The model's headers use names that Qt's keywords (emit, signals, slots) would take.
target_compile_definitions(corvane_ui_shell PUBLIC QT_NO_KEYWORDS)
