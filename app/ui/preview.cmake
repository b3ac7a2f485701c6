# The preview window's content and its live preview.
if(TARGET app_video_preview)
  add_library(corvane_ui_preview STATIC
    ${CMAKE_CURRENT_LIST_DIR}/preview/metal_preview_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/preview/metal_preview_view.h)
  target_link_libraries(corvane_ui_preview
    PUBLIC app_video_preview Qt6::Widgets Qt6::OpenGL Qt6::OpenGLWidgets
    PRIVATE corvane_warnings)
endif()
if(TARGET corvane_ui_preview)
  # Qt's `emit` keyword is a macro that would rewrite the model's log calls (log.emit);
  # Q_EMIT still works.
  target_compile_definitions(corvane_ui_preview PUBLIC QT_NO_EMIT)
endif()
