# Warnings and sanitizers for the project's own targets only; third-party
# headers are included as system headers and stay quiet.
set(UPCLOUD_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough)
if(UPCLOUD_WERROR)
  list(APPEND UPCLOUD_WARNINGS -Werror)
endif()
add_library(upcloud_warnings INTERFACE)
target_compile_options(upcloud_warnings INTERFACE ${UPCLOUD_WARNINGS} -Wnull-dereference)

# The tests: the same, except that in optimised builds GCC's null-dereference
# analysis follows the standard library, GoogleTest and nlohmann/json inlined
# into test bodies and reports paths inside them that cannot be taken. The
# tool's own code keeps the warning in every build.
add_library(upcloud_test_warnings INTERFACE)
target_compile_options(upcloud_test_warnings INTERFACE ${UPCLOUD_WARNINGS}
  $<$<CONFIG:Debug>:-Wnull-dereference>)

add_library(upcloud_sanitizers INTERFACE)
if(UPCLOUD_SANITIZE)
  target_compile_options(upcloud_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(upcloud_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(UPCLOUD_TSAN)
  target_compile_options(upcloud_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(upcloud_sanitizers INTERFACE -fsanitize=thread)
endif()
