# The preview window's content and its live preview. The window is built from the blocks
# it shares with the panel; without them (a build without the model) only the live
# preview is.
if(TARGET app_video_preview)
  set(preview_sources
    ${CMAKE_CURRENT_LIST_DIR}/preview/metal_preview_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/preview/metal_preview_view.h)
  if(TARGET corvane_ui_blocks)
    list(APPEND preview_sources
      ${CMAKE_CURRENT_LIST_DIR}/preview/preview_window_view.cpp
      ${CMAKE_CURRENT_LIST_DIR}/preview/preview_window_view.h
      ${CMAKE_CURRENT_LIST_DIR}/shell/shell_actions.h)
  endif()
  add_library(corvane_ui_preview STATIC ${preview_sources})
  target_link_libraries(corvane_ui_preview
    PUBLIC app_video_preview Qt6::Widgets Qt6::OpenGL Qt6::OpenGLWidgets
    PRIVATE corvane_warnings)
  # Qt's `emit` keyword is a macro that would rewrite the model's log calls (log.emit);
  # Q_EMIT still works.
  target_compile_definitions(corvane_ui_preview PUBLIC QT_NO_EMIT)
  if(TARGET corvane_ui_blocks)
    target_link_libraries(corvane_ui_preview PUBLIC corvane_ui_blocks app_core_model)
  endif()
endif()
