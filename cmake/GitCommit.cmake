# Writes the C++ source that names the commit the tool is built from.
# Called at build time (cmake -P) with:
#   SOURCE_DIR  the tool's source directory
#   GIT         the git program (empty when there is none)
#   OUTPUT      the source file to write
# The file is rewritten only when its text changes. Without git, or outside a
# git checkout, the commit is "unknown".
set(commit "unknown")
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
    # Changes to tracked files; the git-ignored build trees do not count.
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND NOT changes STREQUAL "")
      string(APPEND commit " (with uncommitted changes)")
    endif()
  endif()
endif()

set(text "// Generated at build time by cmake/GitCommit.cmake.\n")
string(APPEND text "#include \"core/version.h\"\n\nnamespace upcloud {\n\n")
string(APPEND text "const char* const kCommit = \"${commit}\";\n\n}  // namespace upcloud\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
