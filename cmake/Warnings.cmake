# Warnings and sanitizers for the project's own targets only; third-party
# headers are included as system headers and stay quiet.
add_library(upcloud_warnings INTERFACE)
target_compile_options(upcloud_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(UPCLOUD_WERROR)
  target_compile_options(upcloud_warnings INTERFACE -Werror)
endif()

add_library(upcloud_sanitizers INTERFACE)
if(UPCLOUD_SANITIZE)
  target_compile_options(upcloud_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(upcloud_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(UPCLOUD_TSAN)
  target_compile_options(upcloud_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(upcloud_sanitizers INTERFACE -fsanitize=thread)
endif()
