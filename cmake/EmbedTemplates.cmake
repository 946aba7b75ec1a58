# Writes a C++ source that holds the built-in templates as byte arrays.
# Called at build time (cmake -P) with:
#   TEMPLATE_DIR  the directory of the template files
#   TEMPLATES     "name=file,name=file,...": constant name and file name
#   OUTPUT        the source file to write
# Byte arrays rather than raw strings, so no template text can end a literal.
string(REPLACE "," ";" entries "${TEMPLATES}")
set(body "// Generated from templates/ at build time; edit the templates, not this file.\n")
string(APPEND body "#include \"render/templates.h\"\n\nnamespace upcloud {\nnamespace {\n\n")
set(views "")
foreach(entry IN LISTS entries)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${TEMPLATE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Twenty bytes a line keeps the generated file readable in a diff.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){20})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "// ${file}\nconstexpr char k_${name}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND views "constexpr std::string_view ${name}{k_${name}, ${size}};\n")
endforeach()
string(APPEND body "}  // namespace\n\n${views}\n}  // namespace upcloud\n")

file(WRITE "${OUTPUT}" "${body}")
