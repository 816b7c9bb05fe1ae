# Turns a binary file into a C++ source that returns its bytes.
# cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DFUNCTION=<qualified name> -DHEADER=<include> -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(ns "${CMAKE_MATCH_1}")
set(fn "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed_file.cmake; do not edit.
#include \"${HEADER}\"

namespace ${ns} {
namespace {
const unsigned char kBytes[${size}] = {
${bytes}
};
}  // namespace

std::string_view ${fn}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }

}  // namespace ${ns}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
