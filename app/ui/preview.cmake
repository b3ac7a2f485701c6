# The preview window's content and its live preview, built from the blocks it shares with
# the panel.
add_library(corvane_ui_preview STATIC
  preview/live_preview_view.cpp preview/live_preview_view.h
  preview/preview_window_view.cpp preview/preview_window_view.h)
target_link_libraries(corvane_ui_preview
  PUBLIC app_video_preview corvane_ui_blocks app_core_model Qt6::Widgets Qt6::OpenGL
         Qt6::OpenGLWidgets
  PRIVATE corvane_warnings)
# Qt's `emit` keyword is a macro that would rewrite the model's log calls (log.emit);
# Q_EMIT still works.
target_compile_definitions(corvane_ui_preview PUBLIC QT_NO_EMIT)
