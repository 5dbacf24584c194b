# Writes a C++ source that holds the bytes of INPUT as a function NAME() -> std::string_view.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=identifier -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <string_view>\nnamespace tunnel {\nstatic const unsigned char ${NAME}_bytes[] = {\n${bytes}0};\nstd::string_view ${NAME}() { return {reinterpret_cast<const char*>(${NAME}_bytes), ${size}}; }\n}  // namespace tunnel\n")
