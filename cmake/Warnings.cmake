# Warning and sanitizer flags shared by every target of the project.
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wcast-align -Wformat=2)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Checks the GUARDED_BY / REQUIRES annotations of platform/base/thread_annotations.h.
  target_compile_options(corvane_warnings INTERFACE -Wthread-safety)
endif()
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()

add_compile_options(${CORVANE_ARCH_FLAGS})
if(CORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis under the sanitizers' instrumentation reports values inside the
    # standard library (std::regex's states) as maybe uninitialized; the plain build, where
    # the analysis is sound, keeps the warning.
    target_compile_options(corvane_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
elseif(CORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown CORVANE_SANITIZE value '${CORVANE_SANITIZE}'")
endif()
if(CORVANE_BUILD_FUZZ)
  # Every library a fuzzer reaches tells libFuzzer which of its branches an input took.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
