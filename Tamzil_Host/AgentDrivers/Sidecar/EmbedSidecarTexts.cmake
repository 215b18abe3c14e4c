# Writes a C++ source holding files byte for byte, each behind a function that
# returns it as a std::string_view (nothing added, no final line feed).
# Run as: cmake -DOUTPUT=<source> -DENTRIES=<function>=<file>|... -P EmbedSidecarTexts.cmake
string(REPLACE "|" ";" entries "${ENTRIES}")
set(source "// Generated at build time from the sidecars' files: their bytes, exactly.\n")
string(APPEND source "#include \"Tamzil_Host/AgentDrivers/Sidecar/SidecarBuiltInTexts.hpp\"\n\n")
string(APPEND source "namespace tamzil::drivers::builtin {\n\nnamespace {\n\n")
set(functions "")
# Sixteen bytes a line.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${entry}" ${from} -1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  # The final 0 keeps an empty file's array valid; it is not part of the text.
  string(APPEND source "const unsigned char ${name}Bytes[] = {\n${bytes}0x00};\n\n")
  string(APPEND functions "std::string_view ${name}() {\n    return {reinterpret_cast<const char*>(${name}Bytes), ${size}};\n}\n\n")
endforeach()
string(APPEND source "}  // namespace\n\n${functions}}  // namespace tamzil::drivers::builtin\n")
# Rewritten only when it changes, so an unchanged text costs no compile.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL source)
  file(WRITE "${OUTPUT}" "${source}")
endif()
